// A server of the plain dialogue on loopback, serving one client: what a client meets in a
// peer that knows none of the options past it, or sessions but no probes.
#pragma once

#include <thread>

#include "core/socket_setup.h"

class PlainServer {
   public:
    enum class Knows {
        PLAIN,     // serves records 1 and 2; any other ends the connection, which it closes
        SESSIONS,  // also answers a session's opening, refusing streams above 128
    };

    explicit PlainServer(Knows knows = Knows::PLAIN);
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;
    ~PlainServer();

    bool listening() const { return listening_; }
    int port() const { return port_; }

   private:
    void serve_one();

    Knows knows_;
    Socket listener_;
    int port_ = 0;
    bool listening_ = false;
    std::thread serving_;
};
