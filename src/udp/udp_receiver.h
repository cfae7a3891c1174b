// The datagram socket of one UDP role and the thread that counts what arrives on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/figures/datagram_order_figures.h"
#include "core/phase/phase_progress.h"
#include "core/phase/test_buffer.h"
#include "core/run_config.h"
#include "core/socket_setup.h"
#include "udp/receive_batch.h"

// When a phase's datagrams came, on the monotonic clock phases are timed on.
struct ArrivalSpan {
    int64_t numbered = 0;  // datagrams that carried a header; their arrivals alone are known
    int64_t first_nanoseconds = 0;
    int64_t last_nanoseconds = 0;
};

// Owned by a UDP role for its whole life. Binds the UDP port, then counts on a thread of its
// own every datagram that comes from the session's peer, until it is destroyed. The role sends
// its own datagrams through the same socket, resets the counts at the start of a phase and
// reads them at its end. Nothing here is shared with any other measurement in the process.
class UdpReceiver {
   public:
    enum class Start { READY, SET_UP_FAILED, NO_THREAD };

    UdpReceiver() = default;
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    ~UdpReceiver();

    // Binds the socket at run_config.udp_port, or at port, 0 for one the system picks, and
    // starts counting; a failure is reported.
    Start start() { return start(run_config.udp_port); }
    Start start(int port);

    // The port the socket is bound to; 0 when the system does not say.
    int port() const;

    int socket() const { return socket_.fd(); }
    // Datagrams from the peer since the last reset; read while they grow.
    const PhaseProgress& counts() const { return tally_.counts; }

    // Resets the counts and the sequence figures at the start of a phase of datagrams of
    // block_size bytes.
    void reset(int32_t block_size);

    // Whose datagrams are counted from now on: those from address peer only, or nobody's
    // when null.
    void set_peer(const in6_addr* peer);

    // The sequence figures of the datagrams counted since the last reset.
    DatagramOrderFigures order() const;

    // When the numbered datagrams counted since the last reset arrived.
    ArrivalSpan arrivals() const;

    // Counts the datagrams still waiting on the socket. The thread naps between batches
    // while datagrams flow, so whoever reads the counts after a phase calls this first, or
    // the last ones would be missing.
    void count_waiting();

    // connect() on the socket, made while no datagram is being taken from it.
    int connect_socket(const sockaddr* address, socklen_t length);

   private:
    void receive_loop();

    TestBuffer buffer_;
    std::unique_ptr<unsigned char[]> trains_;
    Socket socket_;
    Socket wake_read_;  // a byte here ends the thread's wait
    Socket wake_write_;
    std::atomic<bool> stopping_{false};
    std::optional<ReceiveBatch> batch_;

    // Held by whoever takes datagrams from the socket until they are counted, by whoever
    // connects it to another peer or resets the counts. The thread takes it per batch,
    // never while it waits.
    mutable std::mutex use_;
    DatagramTally tally_;           // counts are atomic; the rest under use_
    std::optional<in6_addr> peer_;  // under use_
    std::thread thread_;
};
