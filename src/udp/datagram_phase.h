// The datagram loop of a UDP sending phase.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "core/phase/phase_deadline.h"
#include "core/phase/phase_progress.h"
#include "core/phase/send_pacing.h"
#include "core/wire/control_message.h"
#include "udp/udp_receiver.h"

struct DatagramPhase {
    int64_t datagrams = 0;  // blocks sent, those given up after a failed send included
    int64_t bytes = 0;
    bool segmented = false;     // some of them left in batches that the kernel split
    bool control_lost = false;  // the control connection ended during the phase
};

// Where a role's datagrams go and how: one for a client's run, one for each connection a
// server serves.
struct DatagramSender {
    UdpReceiver& receiver;  // whose socket they leave through
    int control = -1;       // the session's control connection, looked at while they flow
    sockaddr_in6 destination{};
    // The local address of the control connection. The peer counts only datagrams from the
    // address it talks to, and a firewall lets through only those, while a host with several
    // addresses on a link may send from another one; empty: the one the kernel picks.
    std::optional<in6_addr> source;
    // ENOBUFS is retried silently, else reported and the block given up.
    bool retry_no_buffers = false;
    // Batches of datagrams per call (--offload); off for good once the kernel refused one.
    bool segmentation = false;
    // The socket keeps its connection to destination after the phase: a stream's socket,
    // which has no other peer, and whose port, picked by the system, a disconnection would
    // give back.
    bool stays_connected = false;
};

// Sends blocks of size bytes to the sender's destination until the deadline has passed,
// looking at it only between calls, each when pacer lets it go. Each block that has room
// carries a header (datagram_header.h) written into buffer. Where segmentation is usable and
// a block fits the path whole, one call hands the kernel a batch of blocks, laid out back to
// back in buffer (its first 64 KiB then hold copies of its first block), to leave as one
// datagram each; paced, a batch holds the blocks that are due. The counts so far are
// published in progress after every call. Ends early when the control connection does.
DatagramPhase send_datagram_phase(DatagramSender& sender, unsigned char* buffer, int size,
                                  const PhaseDeadline& deadline, PhaseProgress& progress,
                                  SendPacer& pacer);

// The pacer of a datagram phase whose receiver starts timing it now. Half a block of
// credit: over the phase the receiver then counts the rate's datagrams rounded to the
// nearest, not always one short.
inline SendPacer datagram_pacer(int size) {
    return {size, size / 2};
}

// Receives the record that ends the peer's datagram phase. The control connection is
// quiet for the whole phase, however long the peer makes it, so the wait fails only when
// neither it nor the datagrams counted in arriving have moved for the idle limit. Returns
// as recv_message does.
int recv_message_after_phase(int control, ControlMessage& message, const PhaseProgress& arriving);
