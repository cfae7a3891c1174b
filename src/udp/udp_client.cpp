#include <arpa/inet.h>

#include <cmath>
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
#include "udp/arrival_timing.h"
#include "udp/datagram_phase.h"
#include "udp/udp_roles.h"
#include "udp/udp_streams.h"

namespace {

// Measures one block size, sending then receiving datagrams, on one result line. False
// when a record exchange failed and the run must end.
bool measure_size(RunRecord& run, DatagramSender& sender, unsigned char* buffer, int32_t size) {
    const int control = sender.control;
    UdpReceiver& receiver = sender.receiver;
    SizeRecord& size_record = record_size(run, size);
    ResultLine line;
    fprintf(line.out(), "Packet size %s bytes: ", make_size_label(size));
    fflush(line.out());
    ControlMessage record = make_control_message(CMD_TO_SERVER, static_cast<uint32_t>(size));
    // The server times the phase from the announcement's arrival, not from its echo.
    SendPacer pacer = datagram_pacer(size);
    if (send_message(control, record) != 0 || recv_message(control, record) != 0) {
        return false;
    }
    PhaseProgress sending;
    const PhaseDeadline deadline(run_config.phase_microseconds * 1000);
    TimedPhase tx(size, true, &sending, receiver.socket(), false);
    buffer[0] = 0;
    const DatagramPhase sent = send_datagram_phase(sender, buffer, size, deadline, sending, pacer);
    const int64_t send_ticks = tx.stop(sent.bytes, sent.datagrams, sent.control_lost);
    if (send_ticks == FAILED_TICKS) {
        fputs(" (failed)", line.out());
    }
    if (sent.control_lost) {
        fputs(" Tx, ", line.out());
        size_record.tx = measured_phase(0, FAILED_TICKS);
        return false;
    }
    // The value field still holds the echo: only the command changes.
    record.command = htonl(CMD_COUNT);
    if (send_message(control, record) != 0 || recv_message(control, record) != 0) {
        return false;
    }
    const uint32_t arrived = message_value(record);
    const int64_t kept_ticks = tx.kept(0, send_ticks).ticks;
    int64_t arrived_kept = arrived;
    if (tx.watch().omitted() && sent.datagrams > 0) {
        // The server counts the whole phase: the start left out is taken to have arrived in
        // the same share as the rest.
        const int64_t sent_kept = sent.datagrams - tx.watch().omitted()->datagrams;
        arrived_kept = std::llround(static_cast<double>(arrived) * static_cast<double>(sent_kept) /
                                    static_cast<double>(sent.datagrams));
    }
    size_record.tx =
        measured_phase(arrived_kept * size, kept_ticks, loss_percent(sent.datagrams, arrived));
    size_record.tx.figures = tx.finish();
    size_record.tx.datagrams = sent.datagrams;
    size_record.tx.segmentation = sent.segmented;
    if (send_ticks != FAILED_TICKS) {
        print_rate(line.out(), size_record.tx.bytes, kept_ticks);
    }
    fprintf(line.out(), " (%ld%%) Tx, ", static_cast<long>(size_record.tx.loss_percent));
    fflush(line.out());

    // Reset before asking: the server's first datagrams can arrive before this thread runs
    // again, and a later reset would wipe them and show them as lost.
    receiver.reset(size);
    if (send_message(control, make_control_message(CMD_TO_CLIENT, static_cast<uint32_t>(size))) !=
        0) {
        return false;
    }
    TimedPhase rx(size, false, &receiver.counts(), receiver.socket(), false);
    if (recv_message_after_phase(control, record, receiver.counts()) != 0) {
        // The phase in progress ends unmeasured with the session.
        fputs(" (failed) Rx.\n", line.out());
        size_record.rx = measured_phase(0, FAILED_TICKS);
        return false;
    }
    const uint32_t server_sent = message_value(record);
    receiver.count_waiting();
    const int64_t received_bytes = receiver.counts().bytes.load();
    const int64_t received_datagrams = receiver.counts().datagrams.load();
    const int64_t record_ticks = rx.stop(received_bytes, received_datagrams);
    const KeptPart received_kept =
        rx.kept(received_bytes, arrival_ticks(receiver.arrivals(), rx.watch(), record_ticks));
    print_phase_rate(line.out(), received_kept.bytes, received_kept.ticks, " (failed)");
    size_record.rx = measured_phase(received_kept.bytes, received_kept.ticks,
                                    loss_percent(server_sent, received_datagrams));
    size_record.rx.figures = rx.finish();
    size_record.rx.figures.order = receiver.order();
    size_record.rx.datagrams = received_datagrams;
    fprintf(line.out(), " (%ld%%) Rx.\n", static_cast<long>(size_record.rx.loss_percent));
    line.release();
    print_client_figures(size_record.tx.figures, size_record.rx.figures);
    return true;
}

}  // namespace

void udp_client(RunRecord& run, UdpReceiver& receiver) {
    TestBuffer buffer;
    if (!buffer.is_allocated()) {
        return;
    }
    const Socket control =
        open_client_connection(run_config.udp_port, false, {"socket()", "bind(STREAM)"});
    if (!control.is_open()) {
        return;
    }
    puts("\nUDP connection established.");
    run.connected = true;
    DatagramSender sender{receiver,
                          control.fd(),
                          make_socket_address(run_config.server_address, run_config.udp_port),
                          local_address_of(control.fd()),
                          false,
                          run_config.offload};
    receiver.set_peer(&sender.destination.sin6_addr);
    walk_sizes(run, [&](int32_t size) { return measure_size(run, sender, buffer.bytes(), size); });
    send_end_record(control.fd());
    puts("Done.");
}
