// The streams of a UDP run over several (--parallel): each its own datagram socket on a port
// of its own, counted by its own receiver, and the peer's port it sends to.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/figures/run_record.h"
#include "core/phase/test_buffer.h"
#include "core/phase/timed_phase.h"
#include "udp/udp_receiver.h"

struct UdpStream {
    explicit UdpStream(int stream_number) : number(stream_number) {}

    int number;                  // from 1, in the order both sides list the ports
    UdpReceiver receiver;        // its socket, which its datagrams also leave through
    TestBuffer buffer;           // what it sends, batches laid out in it
    sockaddr_in6 destination{};  // the peer's socket of the same stream
    PhaseProgress sent;          // of the phase it sends, from 0
};

// A deque: streams are made in place and never move, their threads hold them.
using UdpStreams = std::deque<UdpStream>;

// Adds count streams, their receivers started on ports the system picks, counting only
// datagrams from peer; false after a report.
bool open_udp_streams(UdpStreams& streams, int count, const in6_addr& peer);

// Tells the peer each stream's port, {CMD_STREAM_PORT, port} in stream order; false when a
// record fails.
bool send_stream_ports(int control, const UdpStreams& streams);

// Takes the peer's port of each stream, in order: the stream's socket is connected to peer at
// it.
// False when a record fails or names no port.
bool take_stream_ports(int control, UdpStreams& streams, const in6_addr& peer);

// One stream's side of a phase this process sent.
struct SentStream {
    int64_t datagrams = 0;          // sent, given up ones included
    int64_t omitted_datagrams = 0;  // of them, in the part --omit leaves out
    int64_t ticks = 0;              // the phase's, less that part; FAILED_TICKS when cut
    bool segmented = false;
    PhaseFigures figures;
};

// Sends size-byte datagrams on every stream at once, a thread each, all started together and
// ending at one deadline; source as DatagramSender's. Empty when no thread could be had (said
// on standard output); control_lost says whether the control connection ended meanwhile.
std::vector<SentStream> send_on_streams(UdpStreams& streams, int control,
                                        const std::optional<in6_addr>& source, int32_t size,
                                        bool& control_lost);

// The receiving side of a phase on every stream: counts reset and timing started when made,
// each stream's record once the peer has said how many datagrams it sent.
class ReceivingStreams {
   public:
    ReceivingStreams(UdpStreams& streams, int32_t size);

    // The receivers' counts, for the wait on the peer's records.
    const PhaseProgress& first_counts() const { return streams_.front().receiver.counts(); }

    // Stream i's record, given the datagrams its peer sent on it: bytes and datagrams that
    // arrived, timed by their arrivals, and the loss.
    StreamRecord finish(size_t i, int64_t peer_sent);

   private:
    UdpStreams& streams_;
    std::deque<TimedPhase> phases_;
};

// Sets every stream's sending progress back to 0, as each sending phase does first.
void reset_sent_progress(UdpStreams& streams);

// The bytes the streams have sent, or counted arriving, in the phase so far.
int64_t udp_bytes_moved(const UdpStreams& streams, bool sending);

// The share of sent datagrams that did not arrive, truncated; negative when more arrived.
int64_t loss_percent(int64_t sent, int64_t arrived);
