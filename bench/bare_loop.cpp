// The least a TCP stream of fixed blocks over loopback can cost: one sender thread that
// sends blocks back to back, one receiver thread that reads them a block at a time, nothing
// else. Buffers and TCP_NODELAY as FLENKO's defaults. The receiver either sleeps in recv
// ("sleep") or, finding nothing, naps as FLENKO's receivers do ("nap").
// Usage: bare_loop SIZE SECONDS sleep|nap; prints the receiver's bytes per second.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/phase/receive_nap.h"

namespace {

// Requested for both directions on the listener and on the sender before they connect.
constexpr int BUFFER_BYTES = 131072;

void set_buffers(int socket) {
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bare_loop SIZE SECONDS sleep|nap\n");
        return 2;
    }
    const int size = atoi(argv[1]);
    const double seconds = atof(argv[2]);
    // Any third argument other than "nap" selects the blocking receiver.
    const bool nap = strcmp(argv[3], "nap") == 0;
    const int listener = socket(AF_INET6, SOCK_STREAM, 0);
    set_buffers(listener);
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen port back into
    // address for connect to use.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("listen");
        return 1;
    }
    const int sender = socket(AF_INET6, SOCK_STREAM, 0);
    set_buffers(sender);
    const int on = 1;
    // Only the sending side turns off Nagle's algorithm. The accepted receiver keeps its default.
    setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        return 1;
    }
    // The connection is already queued by listen, so accept returns at once, on the same thread.
    const int receiver = accept(listener, nullptr, nullptr);
    std::atomic<bool> stop{false};
    long long received = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    std::thread reading([&] {
        std::vector<char> block(static_cast<size_t>(size));
        tighten_timer_slack();
        bool started = false;
        for (;;) {
            int position = 0;
            while (position < size) {
                ssize_t got = recv(receiver, block.data() + position,
                                   static_cast<size_t>(size - position), nap ? MSG_DONTWAIT : 0);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    receive_nap();
                    continue;
                }
                // Zero means the sender shut down its side and all data was read. Any other error
                // also ends the reader. Either way, the stop time is taken here, and a partly
                // filled block is not counted.
                if (got <= 0) {
                    last = std::chrono::steady_clock::now();
                    return;
                }
                // Timing starts at the first byte received, not at thread start, so connection
                // setup is left out of the span.
                if (!started) {
                    started = true;
                    first = std::chrono::steady_clock::now();
                }
                position += static_cast<int>(got);
            }
            // Only whole blocks are added to the total.
            received += size;
        }
    });
    std::vector<char> block(static_cast<size_t>(size), 'x');
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The deadline is checked only between blocks, so the last block is sent in full even after
    // the time is up.
    while (std::chrono::steady_clock::now() < end) {
        int position = 0;
        while (position < size) {
            const ssize_t sent = send(sender, block.data() + position,
                                      static_cast<size_t>(size - position), MSG_NOSIGNAL);
            if (sent < 0) {
                perror("send");
                return 1;
            }
            position += static_cast<int>(sent);
        }
    }
    // Ends the stream, so the reader drains what remains and then sees recv return 0.
    shutdown(sender, SHUT_WR);
    reading.join();
    // The span runs from the first byte to end of stream, and the printed figure is the bytes of
    // whole blocks divided by it.
    const double span = std::chrono::duration<double>(last - first).count();
    printf("%.0f\n", static_cast<double>(received) / span);
    close(sender);
    close(receiver);
    close(listener);
    return 0;
}
