/*
 * Runs the server side of a parallel-stream session that was opened on a control connection.
 * serve_session checks the streams asked for and the free descriptors, then makes a key and opens
 * a SessionDoor on the listener. It sends the key and takes in the connections that join with it.
 * Only a full set is served: the probe connection is split off to an echo, and the rest are
 * numbered as streams. Control records then either drop a lost stream or run one phase on all
 * streams through serve_phase. Any other record ends the session.
 */
#include "tcp/tcp_session_server.h"

#include <arpa/inet.h>

#include <cstdio>
#include <optional>

#include "core/descriptor_limit.h"
#include "core/figures/report.h"
#include "core/figures/served_phase_log.h"
#include "core/figures/stream_sums.h"
#include "core/latency/probe_echo.h"
#include "core/phase/phase_timer.h"
#include "core/phase/test_buffer.h"
#include "core/run_config.h"
#include "core/session_opening.h"
#include "core/wire/control_message.h"

namespace {

// Serves one phase of the session on every stream: the result line carries the sum.
bool serve_phase(int control, const sockaddr_in6& peer, TcpStreams& streams, int32_t size,
                 bool sending) {
    ResultLine line;
    fprintf(line.out(),
            sending ? "\nSending to client, packet size %s ... "
                    : "\nReceiving from client, packet size %s ... ",
            make_size_label(size));
    // An empty result means no stream is left, which ends the session.
    const std::vector<StreamRecord> records = run_stream_phase(streams, control, size, sending);
    if (records.empty()) {
        return false;
    }
    print_summed_intervals(size, sending, sum_intervals(records));
    const StreamSum sum = sum_streams(records);
    print_phase_rate(line.out(), sum.bytes, sum.ticks, " (failed)");
    // An example of the output is " (1 of 4 streams failed)" after the summed rate.
    if (sum.failed > 0) {
        fprintf(line.out(), " (%d of %zu streams failed)", sum.failed, records.size());
    }
    line.release();
    // Only streams that completed the phase are logged one by one.
    for (const StreamRecord& record : records) {
        if (record.failed) {
            continue;
        }
        report_served_phase(served_stream(peer, true, size, record, records.size()));
    }
    return true;
}

}  // namespace

void serve_session(int control, const sockaddr_in6& peer, uint32_t asked,
                   const ServedSession& session) {
    // The address is used only in the message for a short join. If inet_ntop fails, the buffer
    // stays empty.
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &peer.sin6_addr, address, sizeof address);
    if (!streams_allowed(control, peer, asked)) {
        return;
    }
    // For example, asked = 0x10004 gives wanted 4, probes true, and joining 5.
    const uint32_t wanted = asked & SESSION_STREAMS_MASK;
    const bool probes = (asked & SESSION_WITH_PROBES) != 0;
    const int joining = static_cast<int>(wanted) + (probes ? 1 : 0);
    if (!descriptors_available(joining)) {
        return;
    }
    const uint32_t key = make_session_key();
    // The door is built before the key leaves, so it is in place by the time a client holding the
    // key can join.
    SessionDoor door(session.listener, "TCP", peer, key, joining, session.waiting);
    if (send_message(control, make_control_message(CMD_OPEN_SESSION, key)) != 0) {
        return;
    }
    std::vector<Socket> joined = door.take_streams();
    // Every joined connection is handed to limit, even when the set turns out short.
    for (const Socket& connection : joined) {
        session.limit.add(connection.fd());
    }
    // A session runs only with every connection it asked for; a partial set ends it.
    if (static_cast<int>(joined.size()) != joining) {
        printf("\n%zu of the %d connections of %s joined in %d s; ending its run.", joined.size(),
               joining, address, STREAM_JOIN_SECONDS);
        return;
    }
    // The probe connection joins after the streams.
    std::optional<ProbeEcho> echo;
    if (probes) {
        // The probe socket is removed before numbering, so the streams take numbers 1 to wanted.
        echo.emplace(std::move(joined.back()));
        joined.pop_back();
        if (!echo->start()) {
            return;
        }
    }
    for (Socket& connection : joined) {
        // Numbers continue from the streams already stored, counting from 1 in joined order.
        const int number = static_cast<int>(session.streams.size()) + 1;
        session.streams.emplace_back(std::move(connection), number);
        if (!session.streams.back().buffer.is_allocated()) {
            return;
        }
    }
    print_session_opened(wanted, probes);
    for (;;) {
        ControlMessage message;
        if (recv_message(control, message) != 0) {
            return;
        }
        const uint32_t command = message_command(message);
        const uint32_t size = message_value(message);
        // Here the value is a stream number, not a block size.
        if (command == CMD_STREAM_LOST) {
            // Named after the phase it failed in had ended here.
            drop_stream(session.streams, size);
            continue;
        }
        // The client's CMD_END ends the session here, as does any unknown command or oversized
        // block.
        if ((command != CMD_TO_CLIENT && command != CMD_TO_SERVER) || !fits_test_buffer(size)) {
            return;
        }
        // CMD_TO_CLIENT means the server sends on every stream.
        if (!serve_phase(control, peer, session.streams, static_cast<int32_t>(size),
                         command == CMD_TO_CLIENT)) {
            return;
        }
    }
}
