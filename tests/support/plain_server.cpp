/*
 * Runs a loopback TCP server for one client in a thread of its own. The constructor binds an IPv6
 * listener to a fresh port and starts serve_one only when bind and listen both succeed. The
 * destructor then waits for that thread. serve_one reads control records until the client closes,
 * sends a record it does not serve or asks for too many streams.
 */
#include "support/plain_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/wire/control_message.h"
#include "support/peer.h"
#include "support/process.h"

namespace {

// The most streams a session of the older kind served.
constexpr uint32_t SESSION_CAP = 128;

}  // namespace

PlainServer::PlainServer(Knows knows) : knows_(knows), listener_(socket(AF_INET6, SOCK_STREAM, 0)) {
    const int on = 1;
    setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port_ = fresh_port();
    const sockaddr_in6 address = make_socket_address(in6addr_loopback, port_);
    listening_ =
        bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_.fd(), 2) == 0;
    if (listening_) {
        serving_ = std::thread([this] { serve_one(); });
    }
}

PlainServer::~PlainServer() {
    if (serving_.joinable()) {
        serving_.join();
    }
}

void PlainServer::serve_one() {
    pollfd waiting{listener_.fd(), POLLIN, 0};
    // The thread waits at most 10 s for a client; without one it ends and the destructor's join
    // returns.
    if (poll(&waiting, 1, 10000) != 1) {
        return;
    }
    const Socket connection(accept(listener_.fd(), nullptr, nullptr));
    uint32_t command = 0;
    uint32_t value = 0;
    while (read_record(connection.fd(), command, value)) {
        // Only in SESSIONS mode: an opening that asks for 200 streams is answered with a refusal
        // carrying 128, and serving ends.
        if (knows_ == Knows::SESSIONS && command == CMD_OPEN_SESSION && value > SESSION_CAP) {
            send_record(connection.fd(), CMD_REFUSE_SESSION, SESSION_CAP);
            return;
        }
        // Serving ends here without any reply to the client.
        if (command != CMD_TO_SERVER && command != CMD_TO_CLIENT) {
            return;
        }
    }
}
