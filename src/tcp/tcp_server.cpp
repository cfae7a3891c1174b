/*
 * Accepts TCP clients one at a time and serves the phases each one asks for. tcp_server owns one
 * test buffer and the listener, and takes each connection from next_client, which also hands back
 * clients that queued during a session. serve_connection reads control records in turn. A first
 * record may open a session, which serve_session then runs to its end. Otherwise each
 * CMD_TO_CLIENT or CMD_TO_SERVER record runs one timed phase in that direction and reports it. An
 * unknown command or a failed record ends the connection, and the server then waits for the next
 * client.
 */
#include <cstdio>

#include "core/figures/report.h"
#include "core/figures/served_phase_log.h"
#include "core/phase/test_buffer.h"
#include "core/phase/timed_phase.h"
#include "core/run_config.h"
#include "core/server/accept_loop.h"
#include "core/server/session_limit.h"
#include "core/wire/control_message.h"
#include "tcp/tcp_phase_loops.h"
#include "tcp/tcp_roles.h"
#include "tcp/tcp_session_server.h"

namespace {

// Runs the phases the client asks for until it ends the connection or a record fails; a
// first record that opens a session serves a run over several streams instead.
void serve_connection(int connection, unsigned char* buffer, const sockaddr_in6& peer,
                      const ServedSession& session) {
    ServedPhase served;
    served.peer = peer;
    served.tcp = true;
    // Only the first record of a connection may open or join a session; later ones must be phase
    // records.
    for (bool first = true;; first = false) {
        ControlMessage message;
        // A short or failed record ends the connection as well, so nothing is guessed from a
        // partial one.
        if (recv_message(connection, message) != 0) {
            return;
        }
        const uint32_t command = message_command(message);
        const uint32_t size = message_value(message);
        // Here the value is the streams asked for plus the probe flag, not a block size.
        if (first && command == CMD_OPEN_SESSION) {
            serve_session(connection, peer, size, session);
            return;
        }
        if (first && command == CMD_JOIN_SESSION) {
            // A join on a connection that is not part of a session is reported and dropped.
            report_foreign_join("TCP", peer);
            return;
        }
        // The client's {CMD_END, 0} ends the connection here, along with any unknown command or a
        // block size the test buffer cannot hold.
        if ((command != CMD_TO_CLIENT && command != CMD_TO_SERVER) || !fits_test_buffer(size)) {
            return;
        }
        const int block = static_cast<int>(size);
        // Commands name the client's direction: CMD_TO_CLIENT means the server sends.
        const bool sending = command == CMD_TO_CLIENT;
        ResultLine line;
        PhaseProgress progress;
        TimedPhase phase(block, sending, &progress, connection, true);
        PhaseResult moved;
        if (sending) {
            SendPacer pacer(block, 0);
            const PhaseDeadline deadline(run_config.phase_microseconds * 1000);
            fprintf(line.out(), "\nSending to client, packet size %s ... ", make_size_label(block));
            moved = send_phase(connection, buffer, block, deadline, &progress, &pacer);
            // A lost connection returns before the phase is reported, and no marker block is sent.
            if (moved.connection_lost) {
                return;
            }
            // The marked final block goes out after the pacer's schedule allows, and the client's
            // receive loop stops on it.
            pacer.wait_for_final_block();
            if (send_final_block(connection, buffer, block) != 0) {
                return;
            }
        } else {
            fprintf(line.out(), "\nReceiving from client, packet size %s ... ",
                    make_size_label(block));
            moved = receive_phase(connection, buffer, block, &progress);
        }
        // A receive that lost its connection is still timed and reported below, and only then ends
        // the connection.
        const KeptPart kept = phase.end(moved.bytes, 0);
        served.figures = phase.finish();
        served.size = block;
        served.bytes = kept.bytes;
        served.ticks = kept.ticks;
        print_phase_rate(line.out(), kept.bytes, kept.ticks, "");
        line.release();
        report_served_phase(served);
        if (moved.connection_lost) {
            return;
        }
    }
}

}  // namespace

void* tcp_server(void* /*unused*/) {
    TestBuffer buffer;
    if (!buffer.is_allocated()) {
        return nullptr;
    }
    const Socket listener =
        open_listening_socket(run_config.tcp_port, true, {"socket()", "bind()"});
    if (!listener.is_open()) {
        return nullptr;
    }
    // Clients that came while a run over several streams was served, in their order.
    WaitingClients waiting;
    // Each pass serves one client; the thread returns only when next_client yields no connection.
    for (;;) {
        sockaddr_in6 peer{};
        const Socket connection =
            next_client(listener.fd(), waiting, "TCP", "TCP server listening.",
                        "TCP connection established ... ", peer);
        if (!connection.is_open()) {
            return nullptr;
        }
        {
            // streams is declared before limit so that it is destroyed after it, as ServedSession
            // requires; the braces end both before "Done." prints.
            TcpStreams streams;
            SessionLimit limit(connection.fd(), peer, "TCP");
            serve_connection(connection.fd(), buffer.bytes(), peer,
                             {listener.fd(), streams, limit, waiting});
        }
        puts("\nDone.");
    }
}
