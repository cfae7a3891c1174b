// The server's side of latency probes: every record that comes on the probe connection goes
// straight back, from a thread of its own, until the connection ends or the echo does.
#pragma once

#include <thread>

#include "core/socket_setup.h"

class ProbeEcho {
   public:
    explicit ProbeEcho(Socket connection);
    ProbeEcho(const ProbeEcho&) = delete;
    ProbeEcho& operator=(const ProbeEcho&) = delete;
    // Shuts the connection, which ends the echo, and waits for it.
    ~ProbeEcho();

    // False, after a line saying so, when no thread could be had.
    bool start();

   private:
    void echo();

    Socket connection_;
    std::thread thread_;
};

// Small buffers and no coalescing: a probe waits in the path's queues, not in this host's.
void set_probe_socket_options(int socket);
