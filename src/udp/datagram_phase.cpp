#include "udp/datagram_phase.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/phase/monotonic_clock.h"
#include "core/socket_setup.h"
#include "udp/datagram_batch.h"
#include "udp/datagram_header.h"

int recv_message_after_phase(int control, ControlMessage& message, const PhaseProgress& arriving) {
    int64_t arrived = arriving.datagrams.load();
    for (;;) {
        pollfd readable{control, POLLIN, 0};
        const int ready = poll(&readable, 1, CONTROL_IDLE_SECONDS * 1000);
        if (ready > 0) {
            return recv_message(control, message);
        }
        if (ready < 0 && errno != EINTR) {
            perror("poll()");
            return -1;
        }
        const int64_t now = arriving.datagrams.load();
        if (ready == 0 && now == arrived) {
            errno = EAGAIN;  // reported like any other control connection that fell silent
            perror("recv()");
            return -1;
        }
        arrived = now;
    }
}

namespace {

// How often a sending phase looks at its control connection.
constexpr int64_t CONTROL_LOOK_NANOSECONDS = 10000000;

// Connects the socket to the peer for one sending phase. A connected socket keeps its route,
// where every datagram sent to an address looks it up again: a fifth of the cost of a small
// datagram. Only the peer's datagrams are received meanwhile, which changes no count the
// dialogue reads: each side resets its counters before the other side sends.
class ConnectedForPhase {
   public:
    ConnectedForPhase(UdpReceiver& receiver, const sockaddr_in6& peer, bool stays)
        : receiver_(receiver),
          connected_(
              receiver.connect_socket(reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0),
          stays_(stays) {}
    ConnectedForPhase(const ConnectedForPhase&) = delete;
    ConnectedForPhase& operator=(const ConnectedForPhase&) = delete;
    ~ConnectedForPhase() {
        if (connected_ && !stays_) {
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            receiver_.connect_socket(&unspecified, sizeof unspecified);
        }
    }

    bool connected() const { return connected_; }

   private:
    UdpReceiver& receiver_;
    bool connected_;
    bool stays_;
};

// The address to name as the datagrams' source: none where the kernel already sends from the
// one wanted (the connected socket's own), so that the common case costs nothing.
const in6_addr* pinned_source(int socket, const DatagramSender& sender, bool connected) {
    if (!sender.source) {
        return nullptr;
    }
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (connected && getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        memcmp(&local.sin6_addr, &*sender.source, sizeof local.sin6_addr) == 0) {
        return nullptr;
    }
    return &*sender.source;
}

// What became of a send: it went out, it was given up after a report, or no datagram of this
// size can go at all; a batch may also be refused by the kernel as a batch.
enum class SendOutcome { SENT, GIVEN_UP, TOO_LARGE, REFUSED };

// How one phase hands its datagrams to the kernel.
struct SendCall {
    int socket;
    const sockaddr_in6* destination;  // null on a connected socket
    const in6_addr* source;           // null: the kernel picks
    bool retry_no_buffers;
};

SendOutcome send_one(const SendCall& call, const unsigned char* block, int size) {
    int position = 0;
    while (position < size) {
        const ssize_t sent = send_datagrams(call.socket, block + position, size - position, 1,
                                            call.destination, call.source);
        if (sent >= 0) {
            position += static_cast<int>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR || (error == ENOBUFS && call.retry_no_buffers)) {
            continue;
        }
        perror("sendto()");
        // Too large for a datagram: every further block would fail the same way.
        return error == EMSGSIZE ? SendOutcome::TOO_LARGE : SendOutcome::GIVEN_UP;
    }
    return SendOutcome::SENT;
}

// A batch goes out whole or not at all: a failure cannot say which of its datagrams failed.
SendOutcome send_many(const SendCall& call, const unsigned char* first, int size, int count) {
    for (;;) {
        if (send_datagrams(call.socket, first, size, count, nullptr, call.source) >= 0) {
            return SendOutcome::SENT;
        }
        const int error = errno;
        if (error == EINTR || (error == ENOBUFS && call.retry_no_buffers)) {
            continue;
        }
        if (segmentation_refused(error)) {
            fprintf(stderr,
                    "sendmsg(): %s: the kernel does not segment these datagrams; sending one "
                    "per call from now on.\n",
                    strerror(error));
            return SendOutcome::REFUSED;
        }
        perror("sendmsg()");
        return SendOutcome::GIVEN_UP;
    }
}

// The peer says nothing on the control connection while datagrams flow: an error or an end
// there means the session is over (a server's --max-session, a peer gone), and sending on
// would only waste the rest of the phase.
bool control_gone(int control) {
    if (control < 0) {
        return false;
    }
    pollfd state{control, POLLRDHUP, 0};
    return poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

// Copies of the first block after it, so that a batch is count blocks back to back.
void lay_out_batch(unsigned char* buffer, int size, int count) {
    for (int i = 1; i < count; ++i) {
        memcpy(buffer + static_cast<ptrdiff_t>(i) * size, buffer, static_cast<size_t>(size));
    }
}

}  // namespace

DatagramPhase send_datagram_phase(DatagramSender& sender, unsigned char* buffer, int size,
                                  const PhaseDeadline& deadline, PhaseProgress& progress,
                                  SendPacer& pacer) {
    DatagramPhase phase;
    if (deadline.passed()) {
        return phase;
    }
    const int socket = sender.receiver.socket();
    const ConnectedForPhase route(sender.receiver, sender.destination, sender.stays_connected);
    const SendCall call{socket, route.connected() ? nullptr : &sender.destination,
                        pinned_source(socket, sender, route.connected()), sender.retry_no_buffers};
    const bool numbered = has_room_for_header(size);
    if (numbered) {
        write_datagram_marker(buffer);
    }
    // A batch needs the route the connection holds, and its MTU.
    int capacity = sender.segmentation && route.connected()
                       ? batch_capacity(size, connected_path_mtu(socket),
                                        reached_over_ipv4(sender.destination))
                       : 1;
    lay_out_batch(buffer, size, capacity);
    int64_t next_control_look = monotonic_nanoseconds() + CONTROL_LOOK_NANOSECONDS;
    for (;;) {
        int count = capacity;
        // Paced, the pacer says when the phase is over: blocks owed before the deadline may
        // still go just after it.
        if (pacer.paced()) {
            count = pacer.wait_for_blocks(capacity, deadline);
            if (count == 0) {
                return phase;
            }
            pacer.sent(count);
        }
        if (numbered) {
            // The datagrams of a batch leave together: one clock read for all of them.
            const int64_t now = real_time_nanoseconds();
            for (int i = 0; i < count; ++i) {
                write_datagram_header(buffer + static_cast<ptrdiff_t>(i) * size,
                                      phase.datagrams + i, now);
            }
        }
        SendOutcome outcome =
            count > 1 ? send_many(call, buffer, size, count) : send_one(call, buffer, size);
        phase.segmented = phase.segmented || (count > 1 && outcome != SendOutcome::REFUSED);
        if (outcome == SendOutcome::REFUSED) {
            // Once, for the rest of the run: the batch's blocks go one by one instead.
            sender.segmentation = false;
            capacity = 1;
            for (int i = 0; i < count && outcome != SendOutcome::TOO_LARGE; ++i) {
                outcome = send_one(call, buffer + static_cast<ptrdiff_t>(i) * size, size);
            }
        }
        phase.datagrams += count;
        phase.bytes += int64_t{count} * size;
        progress.datagrams.store(phase.datagrams, std::memory_order_relaxed);
        progress.bytes.store(phase.bytes, std::memory_order_relaxed);
        const int64_t now = monotonic_nanoseconds();
        if (outcome == SendOutcome::TOO_LARGE || (!pacer.paced() && now >= deadline.at())) {
            return phase;
        }
        if (now >= next_control_look) {
            next_control_look = now + CONTROL_LOOK_NANOSECONDS;
            if (control_gone(sender.control)) {
                phase.control_lost = true;
                return phase;
            }
        }
    }
}
