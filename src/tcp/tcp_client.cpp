#include <cstdio>

#include "core/figures/report.h"
#include "core/figures/run_record.h"
#include "core/phase/phase_timer.h"
#include "core/phase/test_buffer.h"
#include "core/phase/timed_phase.h"
#include "core/run_config.h"
#include "core/size_walk.h"
#include "core/socket_setup.h"
#include "core/wire/control_message.h"
#include "tcp/tcp_phase_loops.h"
#include "tcp/tcp_roles.h"

namespace {

// Measures one block size, sending then receiving, on one result line. False when the
// run must end: a record or the final block failed, or the server is gone.
bool measure_size(RunRecord& run, int connection, unsigned char* buffer, int32_t size) {
    SizeRecord& record = record_size(run, size);
    ResultLine line;
    fprintf(line.out(), "Packet size %s bytes: ", make_size_label(size));
    fflush(line.out());
    const uint32_t block = static_cast<uint32_t>(size);
    // Paced blocks go out once earned, the final one too, on a schedule that starts as the
    // announcement leaves: the receiver times the phase from its arrival up to that block,
    // and then sees the rate asked for.
    SendPacer pacer(size, 0);
    if (send_message(connection, make_control_message(CMD_TO_SERVER, block)) != 0) {
        return false;
    }
    PhaseProgress sending;
    const PhaseDeadline deadline(run_config.phase_microseconds * 1000);
    TimedPhase tx(size, true, &sending, connection, true);
    const PhaseResult sent = send_phase(connection, buffer, size, deadline, &sending, &pacer);
    const KeptPart sent_kept = tx.end(sent.bytes, 0, sent.connection_lost);
    record.tx = measured_phase(sent_kept.bytes, sent_kept.ticks);
    print_phase_rate(line.out(), sent_kept.bytes, sent_kept.ticks, " (failed)");
    fputs(" Tx, ", line.out());
    fflush(line.out());
    if (sent.connection_lost) {
        return false;
    }
    pacer.wait_for_final_block();
    if (send_final_block(connection, buffer, size) != 0) {
        return false;
    }
    record.tx.figures = tx.finish();
    if (send_message(connection, make_control_message(CMD_TO_CLIENT, block)) != 0) {
        return false;
    }
    PhaseProgress receiving;
    TimedPhase rx(size, false, &receiving, connection, true);
    const PhaseResult received = receive_phase(connection, buffer, size, &receiving);
    const KeptPart received_kept = rx.end(received.bytes, 0, received.connection_lost);
    record.rx = measured_phase(received_kept.bytes, received_kept.ticks);
    record.rx.figures = rx.finish();
    print_phase_rate(line.out(), received_kept.bytes, received_kept.ticks, " (failed)");
    fputs(" Rx.\n", line.out());
    line.release();
    print_client_figures(record.tx.figures, record.rx.figures);
    return !received.connection_lost;
}

}  // namespace

void tcp_client(RunRecord& run) {
    TestBuffer buffer;
    if (!buffer.is_allocated()) {
        return;
    }
    const Socket connection =
        open_client_connection(run_config.tcp_port, true, {"socket()", "bind()"});
    if (!connection.is_open()) {
        return;
    }
    puts("\nTCP connection established.");
    run.connected = true;
    walk_sizes(run, [&](int32_t size) {
        return measure_size(run, connection.fd(), buffer.bytes(), size);
    });
    send_end_record(connection.fd());
    puts("Done.");
}
