/*
 * Serves UDP benchmark clients one control connection at a time. udp_server takes each client,
 * points the shared receiver at that client's address and hands the connection to
 * serve_connection, which reads control records in a loop. An announcement resets the receiver and
 * echoes the record; the client then sends, and its count request gathers the datagrams still
 * waiting and prints the receiving rate. A CMD_TO_CLIENT record makes the server send a phase of
 * its own and answer with how many datagrams it sent. A first record may instead open or join a
 * parallel session, which then takes the whole connection.
 */
#include <cstdio>
#include <optional>

#include "core/figures/report.h"
#include "core/figures/served_phase_log.h"
#include "core/phase/phase_timer.h"
#include "core/phase/test_buffer.h"
#include "core/run_config.h"
#include "core/server/accept_loop.h"
#include "core/server/session_limit.h"
#include "core/wire/control_message.h"
#include "udp/arrival_timing.h"
#include "udp/datagram_phase.h"
#include "udp/udp_roles.h"

namespace {

// The phase clock outlives connections: a count request times from the latest phase start.
struct ServerClock {
    PhaseTimer timer;
    // False until the first phase starts; a count request before then only answers the count and
    // prints nothing.
    bool started = false;
};

// Both directions restart the same timer, so a count request's ticks run from whichever phase
// began last.
void start_clock(ServerClock& clock) {
    timer_start(clock.timer);
    clock.started = true;
}

// Serves the records of one control connection; sender says where its datagrams go.
void serve_connection(DatagramSender& sender, unsigned char* buffer, ServerClock& clock,
                      const UdpSessionPlace& place) {
    const int connection = sender.control;
    UdpReceiver& receiver = sender.receiver;
    bool client_sending = false;  // between the echo and the count request
    ServedPhase served;
    served.peer = sender.destination;
    // The client's sending phase spans records: from its announcement to the count request.
    std::optional<ResultLine> receiving_line;
    // Set only from an announcement until its count request; whether it is present decides if that
    // request reports a served phase.
    std::optional<PhaseWatch> receiving_watch;
    for (bool first = true;; first = false) {
        ControlMessage message;
        const int received = client_sending
                                 ? recv_message_after_phase(connection, message, receiver.counts())
                                 : recv_message(connection, message);
        if (received != 0) {
            return;
        }
        // Only the record that directly follows an echoed announcement is awaited as the end of
        // the client's phase.
        client_sending = false;
        const uint32_t command = message_command(message);
        const uint32_t size = message_value(message);
        // Only the connection's first record can open or join a session; either command arriving
        // later falls to the last branch and ends the connection.
        if (first && command == CMD_OPEN_SESSION) {
            serve_udp_session(connection, sender.destination, size, place);
            return;
        }
        if (first && command == CMD_JOIN_SESSION) {
            report_foreign_join("UDP", sender.destination);
            return;
        }
        if (command == CMD_COUNT) {
            // Taken before the count is read, so datagrams still queued on the socket are in the
            // answer.
            receiver.count_waiting();
            const int64_t arrived = receiver.counts().datagrams.load();
            if (send_message(connection, make_control_message(
                                             CMD_COUNT, static_cast<uint32_t>(arrived))) != 0) {
                return;
            }
            // Before any phase there is no start time to measure from.
            if (clock.started) {
                served.bytes = receiver.counts().bytes.load();
                served.ticks = timer_stop(clock.timer);
                // False for a count request with no announcement before it; the raw rate is then
                // printed, but no served phase is reported.
                const bool watched = receiving_watch.has_value();
                if (watched) {
                    receiving_watch->end(served.bytes, arrived);
                    // The timer's ticks are replaced by what arrival_ticks derives from the
                    // numbered datagrams' arrival span and the watch.
                    served.ticks =
                        arrival_ticks(receiver.arrivals(), *receiving_watch, served.ticks);
                    const KeptPart kept = receiving_watch->kept(served.bytes, served.ticks);
                    served.bytes = kept.bytes;
                    served.ticks = kept.ticks;
                    served.datagrams = arrived;
                    served.figures = receiving_watch->finish();
                    served.figures.order = receiver.order();
                    receiving_watch.reset();
                }
                // Without an announcement's line, the rate goes straight to stdout.
                print_phase_rate(receiving_line ? receiving_line->out() : stdout, served.bytes,
                                 served.ticks, "");
                receiving_line.reset();
                if (watched) {
                    report_served_phase(served);
                }
            }
        } else if (command == CMD_TO_CLIENT && fits_test_buffer(size)) {
            const int block = static_cast<int>(size);
            SendPacer pacer = datagram_pacer(block);
            ResultLine line;
            PhaseProgress progress;
            PhaseWatch watch(block, true, &progress, receiver.socket(), false);
            const PhaseDeadline deadline(run_config.phase_microseconds * 1000);
            // The clock starts before the first datagram and stops only after the count record is
            // sent, so the time also covers that send.
            start_clock(clock);
            fprintf(line.out(), "\nSending to client, packet size %s ... ", make_size_label(block));
            buffer[0] = 0;
            const DatagramPhase sent =
                send_datagram_phase(sender, buffer, block, deadline, progress, pacer);
            if (sent.control_lost) {
                return;
            }
            // The count travels as a 32-bit value in the record.
            const auto count = static_cast<uint32_t>(sent.datagrams);
            if (send_message(connection, make_control_message(CMD_COUNT, count)) != 0) {
                return;
            }
            const int64_t ticks = timer_stop(clock.timer);
            watch.end(sent.bytes, sent.datagrams);
            const KeptPart kept = watch.kept(sent.bytes, ticks);
            served.size = block;
            served.bytes = kept.bytes;
            served.ticks = kept.ticks;
            served.datagrams = sent.datagrams;
            served.segmentation = sent.segmented;
            served.figures = watch.finish();
            print_phase_rate(line.out(), kept.bytes, kept.ticks, "");
            line.release();
            report_served_phase(served);
        } else if (command == CMD_TO_SERVER && fits_test_buffer(size)) {
            // A new announcement drops any watch and line left from one that never got its count
            // request.
            receiving_watch.reset();
            receiving_line.reset();
            start_clock(clock);
            // Done before the echo below, because the client starts sending once the echo arrives.
            receiver.reset(static_cast<int32_t>(size));
            served.size = static_cast<int32_t>(size);
            served.segmentation.reset();
            receiving_line.emplace();
            receiving_watch.emplace(served.size, false, &receiver.counts(), receiver.socket(),
                                    false);
            fprintf(receiving_line->out(), "\nReceiving from client, packet size %s ... ",
                    make_size_label(served.size));
            if (send_message(connection, message) != 0) {
                return;
            }
            client_sending = true;
        } else {
            // Any other command, or a block that does not fit the test buffer, ends the
            // connection.
            return;
        }
    }
}

}  // namespace

void* udp_server(void* receiver_given) {
    UdpReceiver& receiver = *static_cast<UdpReceiver*>(receiver_given);
    TestBuffer buffer;
    if (!buffer.is_allocated()) {
        return nullptr;
    }
    const Socket listener =
        open_listening_socket(run_config.udp_port, false, {"socket(STREAM)", "bind(STREAM)"});
    if (!listener.is_open()) {
        return nullptr;
    }
    ServerClock clock;
    // Clients that came while a run with latency probes was served, in their order.
    WaitingClients waiting;
    // Runs until next_client fails to deliver a connection.
    for (;;) {
        sockaddr_in6 client{};
        const Socket connection =
            next_client(listener.fd(), waiting, "UDP", "UDP server listening.",
                        "UDP connection established ... ", client);
        if (!connection.is_open()) {
            return nullptr;
        }
        // The server's datagrams go to the client's address at the configured UDP port, not at the
        // control connection's source port.
        client.sin6_port = make_socket_address(client.sin6_addr, run_config.udp_port).sin6_port;
        receiver.set_peer(&client.sin6_addr);
        {
            DatagramSender sender{receiver, connection.fd(),
                                  client,   local_address_of(connection.fd()),
                                  true,     run_config.offload};
            SessionLimit limit(connection.fd(), client, "UDP");
            serve_connection(sender, buffer.bytes(), clock, {listener.fd(), limit, waiting});
        }
        // Between clients, nobody's datagrams are counted.
        receiver.set_peer(nullptr);
        puts("\nDone.");
    }
}
