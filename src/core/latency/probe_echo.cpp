#include "core/latency/probe_echo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/quiet_thread.h"

namespace {

// Enough for the records a client has in flight at its fastest pace.
constexpr size_t ECHO_BUFFER = 512;
// Asked of the system for each direction; Linux grants twice this, its least.
constexpr int PROBE_SOCKET_BUFFER = 4096;

}  // namespace

void set_probe_socket_options(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &PROBE_SOCKET_BUFFER, sizeof PROBE_SOCKET_BUFFER);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &PROBE_SOCKET_BUFFER, sizeof PROBE_SOCKET_BUFFER);
}

ProbeEcho::ProbeEcho(Socket connection) : connection_(std::move(connection)) {
    set_probe_socket_options(connection_.fd());
}

ProbeEcho::~ProbeEcho() {
    shutdown(connection_.fd(), SHUT_RDWR);
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ProbeEcho::start() {
    return start_quiet_thread(thread_, [this] { echo(); });
}

void ProbeEcho::echo() {
    // Bytes go back as they came: the client alone reads records out of them.
    unsigned char bytes[ECHO_BUFFER];
    for (;;) {
        const ssize_t received = recv(connection_.fd(), bytes, sizeof bytes, 0);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The connection's idle limit: probes pause between phases; its end ends the echo.
            continue;
        }
        if (received <= 0) {
            return;
        }
        for (ssize_t at = 0; at < received;) {
            const ssize_t sent = send(connection_.fd(), bytes + at,
                                      static_cast<size_t>(received - at), MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            at += sent;
        }
    }
}
