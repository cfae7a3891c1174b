#include "udp/udp_receiver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>
#if __has_include(<linux/sock_diag.h>)
#include <linux/sock_diag.h>
#endif
#include <netinet/udp.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "core/phase/monotonic_clock.h"
#include "core/phase/receive_nap.h"
#include "core/quiet_thread.h"
#include "core/run_config.h"

namespace {

// True while the datagrams waiting on socket hold under an eighth of its receive buffer;
// false where the system does not tell.
bool receive_buffer_mostly_free(int socket) {
#if defined(SO_MEMINFO) && defined(SK_MEMINFO_VARS)
    uint32_t memory[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof memory;
    return getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0 &&
           memory[SK_MEMINFO_RMEM_ALLOC] < memory[SK_MEMINFO_RCVBUF] / 8;
#else
    (void)socket;
    return false;
#endif
}

void set_receive_options(int socket) {
    const int on = 1;
#ifdef SO_TIMESTAMPNS
    // Jitter and a phase's span from when datagrams reached the host, not from when this
    // thread woke.
    setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#endif
#ifdef UDP_GRO
    // Trains of datagrams from one sender in one message, where the sender or the device
    // made them; a kernel without it hands them over one by one, as without the option.
    if (run_config.offload) {
        setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on);
    }
#endif
    (void)on;
}

}  // namespace

UdpReceiver::Start UdpReceiver::start(int port) {
    // Untouched, and so not resident, until trains arrive.
    trains_.reset(new (std::nothrow) unsigned char[RECEIVE_BATCH * TRAIN_ROOM]);
    if (trains_ == nullptr) {
        perror("malloc()");
    }
    if (!buffer_.is_allocated() || trains_ == nullptr) {
        return Start::SET_UP_FAILED;
    }
    socket_ = open_bound_socket(SOCK_DGRAM, port, false, {"socket(DGRAM)", "bind(DGRAM)"});
    if (!socket_.is_open()) {
        return Start::SET_UP_FAILED;
    }
    int wake[2] = {-1, -1};
    if (pipe(wake) != 0) {
        perror("pipe()");
        return Start::SET_UP_FAILED;
    }
    wake_read_ = Socket(wake[0]);
    wake_write_ = Socket(wake[1]);
    set_receive_options(socket_.fd());
    batch_.emplace(buffer_.bytes(), trains_.get());
    return start_quiet_thread(thread_, [this] { receive_loop(); }) ? Start::READY
                                                                   : Start::NO_THREAD;
}

int UdpReceiver::port() const {
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin6_port);
}

UdpReceiver::~UdpReceiver() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_.store(true);
    const char stop = 0;
    while (write(wake_write_.fd(), &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void UdpReceiver::receive_loop() {
    tighten_timer_slack();
    // While datagrams keep coming, nap instead of waiting on the socket (see receive_nap.h).
    // Wait on the socket again when a nap brought nothing, or filled so much of the receive
    // buffer that a longer nap might overflow it.
    bool napping = false;
    while (!stopping_.load(std::memory_order_relaxed)) {
        bool nap_again = true;
        if (napping) {
            receive_nap();
            nap_again = receive_buffer_mostly_free(socket_.fd());
        } else {
            // Waits without taking anything, so that nothing is taken outside use_.
            pollfd waits[2] = {{socket_.fd(), POLLIN, 0}, {wake_read_.fd(), POLLIN, 0}};
            if (poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
                continue;
            }
        }
        BatchTaken taken;
        int error = 0;
        {
            const std::lock_guard hold(use_);
            taken = receive_batch(socket_.fd(), *batch_, peer_, tally_);
            error = errno;
        }
        const int received = taken.messages;
        if (received < 0) {
            if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
                errno = error;
                perror("recvfrom()");
            }
            napping = false;
            continue;
        }
        // One datagram after a wake-up: they come slower than this thread wakes, and a nap
        // would only add a wake-up of its own. A full batch leaves more waiting: take it at
        // once. Trains fill the receive buffer a nap's length sooner, and a wake-up per train
        // costs their sender little: wait on the socket for them.
        napping =
            received < RECEIVE_BATCH && nap_again && (napping || received > 1) && !taken.trains;
    }
}

void UdpReceiver::reset(int32_t block_size) {
    const std::lock_guard hold(use_);
    if (batch_) {
        batch_->shape(block_size);
    }
    tally_.reset();
}

void UdpReceiver::set_peer(const in6_addr* peer) {
    const std::lock_guard hold(use_);
    peer_.reset();
    if (peer != nullptr) {
        peer_ = *peer;
    }
}

DatagramOrderFigures UdpReceiver::order() const {
    const std::lock_guard hold(use_);
    return tally_.order.figures();
}

ArrivalSpan UdpReceiver::arrivals() const {
    DatagramSpan span;
    {
        const std::lock_guard hold(use_);
        span = tally_.span;
    }
    // The kernel stamps arrivals on the real-time clock: moved onto the monotonic one by their
    // difference now, which a clock step during the phase alone would make wrong.
    const int64_t real_ahead = real_time_nanoseconds() - monotonic_nanoseconds();
    return {span.numbered, span.first_nanoseconds - real_ahead, span.last_nanoseconds - real_ahead};
}

void UdpReceiver::count_waiting() {
    // Taking the socket also waits until a batch the thread holds has been counted.
    const std::lock_guard hold(use_);
    if (!batch_) {
        return;
    }
    while (receive_batch(socket_.fd(), *batch_, peer_, tally_).messages == RECEIVE_BATCH) {
    }
}

int UdpReceiver::connect_socket(const sockaddr* address, socklen_t length) {
    // The thread stays off the socket while its peer changes: the kernel would not mind, but
    // the ordering is then plain to see, for readers and for ThreadSanitizer alike.
    const std::lock_guard hold(use_);
    return connect(socket_.fd(), address, length);
}
