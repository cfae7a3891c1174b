#include <chrono>
#include <cstdio>
#include <optional>

#include "core/descriptor_limit.h"
#include "core/figures/report.h"
#include "core/figures/run_record.h"
#include "core/figures/stream_sums.h"
#include "core/latency/probe_session.h"
#include "core/phase/phase_timer.h"
#include "core/run_config.h"
#include "core/session_opening.h"
#include "core/size_walk.h"
#include "core/socket_setup.h"
#include "core/wire/control_message.h"
#include "udp/datagram_phase.h"
#include "udp/udp_roles.h"
#include "udp/udp_streams.h"

namespace {

// Opens the run's session on control and both sides' streams: false after a line saying why,
// in run.refused.
bool open_session(RunRecord& run, int control, UdpStreams& streams,
                  std::optional<LatencyProber>& prober) {
    const int wanted = run_config.parallel_streams;
    const std::optional<uint32_t> key = request_session(run, control);
    if (!key) {
        return false;
    }
    const in6_addr& server = run_config.server_address;
    if (!open_udp_streams(streams, wanted, server) || !send_stream_ports(control, streams) ||
        !take_stream_ports(control, streams, server)) {
        puts("The server's streams could not be set up.");
        run.refused = "the streams could not be set up";
        return false;
    }
    if (run_config.latency) {
        // The probe connection joins on the server's control port.
        Socket probes = join_probe_connection(run, run_config.udp_port, *key, 1);
        if (!probes.is_open()) {
            return false;
        }
        prober.emplace(std::move(probes), std::chrono::milliseconds(run_config.probe_interval_ms));
    }
    return true;
}

// Opens the window of a phase's probes, bounded by the bytes the streams move.
void open_probe_window(LatencyProber* prober, const UdpStreams& streams, bool sending) {
    if (prober != nullptr) {
        ProbeWindowLoad load;
        load.moved = [&streams, sending] { return udp_bytes_moved(streams, sending); };
        prober->open_window(std::move(load));
    }
}

// The sums of a phase's streams as its record: bytes over the longest time, loss over
// every datagram.
PhaseRecord summed_phase(std::vector<StreamRecord> records, int64_t sent, int64_t arrived) {
    const StreamSum sum = sum_streams(records);
    PhaseRecord phase = measured_phase(sum.bytes, sum.ticks, loss_percent(sent, arrived));
    phase.datagrams = sent;
    phase.summed_intervals = sum_intervals(records);
    phase.streams = std::move(records);
    return phase;
}

// The client's sending phase on every stream, then the server's counts: false when the run
// must end.
bool measure_sending(const RunRecord& run, PhaseRecord& phase, UdpStreams& streams, int control,
                     int32_t size, LatencyProber* prober) {
    ControlMessage record = make_control_message(CMD_TO_SERVER, static_cast<uint32_t>(size));
    if (send_message(control, record) != 0 || recv_message(control, record) != 0) {
        return false;
    }
    bool control_lost = false;
    reset_sent_progress(streams);
    open_probe_window(prober, streams, true);
    const std::vector<SentStream> sent =
        send_on_streams(streams, control, local_address_of(control), size, control_lost);
    if (sent.empty() || control_lost ||
        send_message(control, make_control_message(CMD_COUNT, static_cast<uint32_t>(size))) != 0) {
        return false;
    }
    std::vector<StreamRecord> records;
    int64_t all_sent = 0;
    int64_t all_arrived = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (recv_message(control, record) != 0) {
            return false;
        }
        const int64_t arrived = message_value(record);
        const SentStream& stream = sent[i];
        // The server counts the whole phase: the start left out is taken to have arrived in
        // the same share as the rest.
        int64_t arrived_kept = arrived;
        if (stream.omitted_datagrams > 0 && stream.datagrams > 0) {
            arrived_kept =
                arrived * (stream.datagrams - stream.omitted_datagrams) / stream.datagrams;
        }
        StreamRecord& entry = records.emplace_back();
        entry.number = streams[i].number;
        entry.bytes = arrived_kept * size;
        entry.ticks = stream.ticks;
        entry.figures = stream.figures;
        entry.datagrams = stream.datagrams;
        entry.loss_percent = loss_percent(stream.datagrams, arrived);
        all_sent += stream.datagrams;
        all_arrived += arrived;
    }
    phase = summed_phase(std::move(records), all_sent, all_arrived);
    if (prober != nullptr) {
        // After the counts: the server waits for their request, not for the probes. Those
        // sent after the datagrams stopped are not the phase's anyway.
        phase.latency = close_latency_window(run, *prober);
    }
    print_summed_intervals(size, true, phase.summed_intervals);
    return true;
}

// The server's sending phase on every stream, counted here: false when the run must end.
bool measure_receiving(const RunRecord& run, PhaseRecord& phase, UdpStreams& streams, int control,
                       int32_t size, LatencyProber* prober) {
    ReceivingStreams receiving(streams, size);
    if (send_message(control, make_control_message(CMD_TO_CLIENT, static_cast<uint32_t>(size))) !=
        0) {
        return false;
    }
    open_probe_window(prober, streams, false);
    std::vector<StreamRecord> records;
    std::optional<RoundTripFigures> latency;
    int64_t all_sent = 0;
    int64_t all_arrived = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        ControlMessage record{};
        const int answer = i == 0
                               ? recv_message_after_phase(control, record, receiving.first_counts())
                               : recv_message(control, record);
        if (i == 0 && prober != nullptr) {
            // The server's first count comes once its streams have sent the phase.
            latency = close_latency_window(run, *prober);
        }
        if (answer != 0) {
            return false;
        }
        const int64_t sent = message_value(record);
        StreamRecord& entry = records.emplace_back(receiving.finish(i, sent));
        all_sent += sent;
        all_arrived += *entry.datagrams;
    }
    phase = summed_phase(std::move(records), all_sent, all_arrived);
    phase.datagrams = all_arrived;
    phase.latency = latency;
    print_summed_intervals(size, false, phase.summed_intervals);
    return true;
}

void print_direction(const PhaseRecord& phase, const char* direction) {
    print_phase_rate(stdout, phase.bytes, phase.measured ? phase.ticks : FAILED_TICKS, " (failed)");
    if (phase.measured) {
        printf(" (%ld%%)", static_cast<long>(phase.loss_percent));
    }
    printf(" %s", direction);
}

void print_stream_lines(const SizeRecord& record) {
    if (!run_config.verbose) {
        return;
    }
    for (size_t i = 0; i < record.tx.streams.size(); ++i) {
        const StreamRecord& tx = record.tx.streams[i];
        printf("Stream %3d:", tx.number);
        print_phase_rate(stdout, tx.bytes, tx.ticks, " (failed)");
        printf(" (%ld%%) Tx,", static_cast<long>(tx.loss_percent.value_or(0)));
        if (i < record.rx.streams.size()) {
            const StreamRecord& rx = record.rx.streams[i];
            print_phase_rate(stdout, rx.bytes, rx.ticks, " (failed)");
            printf(" (%ld%%) Rx.", static_cast<long>(rx.loss_percent.value_or(0)));
            print_client_figures(tx.figures, rx.figures);
        } else {
            puts(" (failed) Rx.");
        }
    }
}

// Measures one block size on every stream; the result line, which carries the sums, follows
// the streams' own lines. False when the run must end.
bool measure_size(RunRecord& run, int control, UdpStreams& streams, int32_t size,
                  LatencyProber* prober) {
    SizeRecord& record = record_size(run, size);
    const bool sent = measure_sending(run, record.tx, streams, control, size, prober);
    const bool received = sent && measure_receiving(run, record.rx, streams, control, size, prober);
    print_stream_lines(record);
    printf("Packet size %s bytes: ", make_size_label(size));
    print_direction(record.tx, "Tx, ");
    print_direction(record.rx, "Rx.\n");
    print_latency_line(record);
    return received;
}

}  // namespace

void udp_session_client(RunRecord& run) {
    // Each stream's socket and its receiver's pipe, the control and the probe connections.
    if (!descriptors_available(3 * run_config.parallel_streams + 2)) {
        run.refused = "too few file descriptors";
        return;
    }
    const Socket control =
        open_client_connection(run_config.udp_port, false, {"socket()", "bind(STREAM)"});
    if (!control.is_open()) {
        return;
    }
    puts("\nUDP connection established.");
    UdpStreams streams;
    std::optional<LatencyProber> prober;  // after the streams: its windows read them
    if (!open_session(run, control.fd(), streams, prober) ||
        (prober && !measure_idle_latency(run, *prober))) {
        return;
    }
    run.connected = true;
    walk_sizes(run, [&](int32_t size) {
        return measure_size(run, control.fd(), streams, size, prober ? &*prober : nullptr);
    });
    send_end_record(control.fd());
    puts("Done.");
}
