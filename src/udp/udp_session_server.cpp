/*
 * Runs the server side of one UDP session over an already accepted control connection. It first
 * checks the stream count and the descriptor budget. It then opens the UDP streams, trades ports
 * with the client and, when probes were asked for, waits for the probe connection and starts
 * echoing on it. After that it loops on control messages. A to-server announcement arms a
 * receiving phase, a count request closes that phase and answers one count per stream, and a
 * to-client request sends on every stream and answers the sent counts. Any failed exchange or
 * unknown command ends the session by returning.
 */
#include <cstdio>
#include <optional>

#include "core/descriptor_limit.h"
#include "core/figures/report.h"
#include "core/figures/served_phase_log.h"
#include "core/figures/stream_sums.h"
#include "core/latency/probe_echo.h"
#include "core/phase/test_buffer.h"
#include "core/run_config.h"
#include "core/session_opening.h"
#include "core/socket_setup.h"
#include "core/wire/control_message.h"
#include "udp/datagram_phase.h"
#include "udp/udp_roles.h"
#include "udp/udp_streams.h"

namespace {

// The result line's rate, over the streams' sum, and a log line per stream.
void report_phase(FILE* out, const sockaddr_in6& peer, int32_t size, bool sending,
                  const std::vector<StreamRecord>& records, const std::vector<bool>& segmented) {
    print_summed_intervals(size, sending, sum_intervals(records));
    const StreamSum sum = sum_streams(records);
    print_phase_rate(out, sum.bytes, sum.ticks, " (failed)");
    for (size_t i = 0; i < records.size(); ++i) {
        ServedPhase served = served_stream(peer, false, size, records[i], records.size());
        // An empty segmented vector, which the receiving path passes, keeps whatever segmentation
        // served_stream set. Otherwise segmented must hold one entry per record, indexed alongside
        // records.
        if (!segmented.empty()) {
            served.segmentation = segmented[i];
        }
        report_served_phase(served);
    }
}

// Sends one CMD_COUNT per entry, in order, with each count cast to 32 bits as the message value.
// It stops at the first failed send, so the peer may see only the first few counts.
bool send_counts(int control, const std::vector<int64_t>& counts) {
    for (const int64_t count : counts) {
        if (send_message(control, make_control_message(CMD_COUNT, static_cast<uint32_t>(count))) !=
            0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void serve_udp_session(int control, const sockaddr_in6& peer, uint32_t asked,
                       const UdpSessionPlace& place) {
    // The session ends here, before any socket is opened, when streams_allowed refuses the
    // request.
    if (!streams_allowed(control, peer, asked)) {
        return;
    }
    // The masked low bits of asked give the stream count, and a separate flag bit asks for the
    // latency probe connection.
    const uint32_t wanted = asked & SESSION_STREAMS_MASK;
    const bool probes = (asked & SESSION_WITH_PROBES) != 0;
    UdpStreams streams;
    // Each stream is budgeted three descriptors and the probe connection one. For example, 4
    // streams with probes need 3*4+1 = 13.
    if (!descriptors_available(3 * static_cast<int>(wanted) + (probes ? 1 : 0))) {
        return;
    }
    const uint32_t key = make_session_key();
    // The probe connection joins on this server's control port, once the streams are set.
    std::optional<SessionDoor> door;
    if (probes) {
        door.emplace(place.listener, "UDP", peer, key, 1, place.waiting);
    }
    // The order is needed. Local sockets exist before the session key goes out, and this side's
    // ports are all sent before the client's ports are read. Any failure in the chain ends the
    // session.
    if (!open_udp_streams(streams, static_cast<int>(wanted), peer.sin6_addr) ||
        send_message(control, make_control_message(CMD_OPEN_SESSION, key)) != 0 ||
        !send_stream_ports(control, streams) ||
        !take_stream_ports(control, streams, peer.sin6_addr)) {
        return;
    }
    std::optional<ProbeEcho> echo;
    if (probes) {
        // take_streams yields the sockets that joined with this session's key, and it is empty
        // when none came in time.
        std::vector<Socket> joined = door->take_streams();
        if (joined.empty()) {
            printf("\nThe probe connection of the run did not join in %d s; ending it.",
                   STREAM_JOIN_SECONDS);
            return;
        }
        // The probe socket's descriptor is handed to place.limit before the socket moves into the
        // echo.
        place.limit.add(joined.front().fd());
        // When the echo cannot start, the session ends without printing the opened line.
        if (!echo.emplace(std::move(joined.front())).start()) {
            return;
        }
    }
    print_session_opened(wanted, probes);
    // The control socket's local address, passed to every sender as its source. It is optional, so
    // it may be empty.
    const std::optional<in6_addr> source = local_address_of(control);
    // The client's sending phase spans records: from its announcement to the count request.
    std::optional<ReceivingStreams> receiving;
    std::optional<ResultLine> receiving_line;
    int32_t receiving_size = 0;
    for (;;) {
        ControlMessage message;
        // While a receiving phase is open, the wait goes through recv_message_after_phase and is
        // given the first stream's counts. Otherwise it is a plain receive.
        const int received =
            receiving ? recv_message_after_phase(control, message, receiving->first_counts())
                      : recv_message(control, message);
        if (received != 0) {
            return;
        }
        const uint32_t command = message_command(message);
        // The value is read as a packet size for every command, although CMD_COUNT does not use
        // it.
        const uint32_t size = message_value(message);
        if (command == CMD_COUNT) {
            std::vector<StreamRecord> records;
            std::vector<int64_t> counts;
            // With no open phase this loop adds nothing, and the resize below answers a zero per
            // stream. With one open, each record is finished with peer_sent 0, so loss_percent
            // yields 0 for it.
            for (size_t i = 0; receiving && i < streams.size(); ++i) {
                records.push_back(receiving->finish(i, 0));
                counts.push_back(*records.back().datagrams);
            }
            counts.resize(streams.size(), 0);
            if (!send_counts(control, counts)) {
                return;
            }
            if (receiving) {
                // Only an open phase is reported, on the line that was started when the client
                // announced it.
                report_phase(receiving_line->out(), peer, receiving_size, false, records, {});
            }
            // Both are cleared, so the next message is awaited plainly and a repeated count
            // request is answered with zeros.
            receiving.reset();
            receiving_line.reset();
        } else if (command == CMD_TO_SERVER && fits_test_buffer(size)) {
            // The counters are reset by the emplace before the announcement is echoed back, so
            // datagrams the client sends at once are already counted.
            receiving_line.reset();
            receiving_size = static_cast<int32_t>(size);
            receiving.emplace(streams, receiving_size);
            receiving_line.emplace();
            fprintf(receiving_line->out(), "\nReceiving from client, packet size %s ... ",
                    make_size_label(receiving_size));
            // The announcement itself is echoed back as the acknowledgement.
            if (send_message(control, message) != 0) {
                return;
            }
        } else if (command == CMD_TO_CLIENT && fits_test_buffer(size)) {
            // A to-client request drops any receiving phase still open without reporting it.
            receiving.reset();
            receiving_line.reset();
            const auto block = static_cast<int32_t>(size);
            ResultLine line;
            fprintf(line.out(), "\nSending to client, packet size %s ... ", make_size_label(block));
            bool control_lost = false;
            const std::vector<SentStream> sent =
                send_on_streams(streams, control, source, block, control_lost);
            // An empty result means a sender thread could not start. A lost control connection
            // also ends the session, before any counts are sent.
            if (sent.empty() || control_lost) {
                return;
            }
            std::vector<int64_t> counts;
            std::vector<StreamRecord> records;
            std::vector<bool> segmented;
            for (size_t i = 0; i < sent.size(); ++i) {
                counts.push_back(sent[i].datagrams);
                StreamRecord& record = records.emplace_back();
                record.number = streams[i].number;
                // Bytes leave out the datagrams in the omitted part. For example, 1000 sent with
                // 100 omitted at block 1024 gives 900*1024 = 921600.
                record.bytes = (sent[i].datagrams - sent[i].omitted_datagrams) * block;
                record.ticks = sent[i].ticks;
                record.figures = sent[i].figures;
                record.datagrams = sent[i].datagrams;
                segmented.push_back(sent[i].segmented);
            }
            // The counts reach the client before the local report is printed.
            if (!send_counts(control, counts)) {
                return;
            }
            report_phase(line.out(), peer, block, true, records, segmented);
        } else {
            return;
        }
    }
}
