/*
 * Runs the client side of a benchmark over several parallel TCP streams. A control connection
 * first asks for a session and gets a key. The client then opens one connection per stream, each
 * joining with that key, and an extra probe connection when latency is measured. For each block
 * size, measure_size runs a send phase and then a receive phase on every stream at once through
 * run_stream_phase. The per-stream records are summed into one phase record, and when probing, a
 * latency window is opened around each phase. Every phase is commanded over the control
 * connection, and the end record is sent there too.
 */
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
#include "tcp/tcp_roles.h"
#include "tcp/tcp_streams.h"

namespace {

constexpr SocketNames SOCKET_NAMES{"socket()", "bind()"};

// Opens the run's session on control and joins its streams, then its probe connection when
// asked: false after a line saying why, in run.refused.
bool open_session(RunRecord& run, int control, TcpStreams& streams,
                  std::optional<LatencyProber>& prober) {
    const int wanted = run_config.parallel_streams;
    const std::optional<uint32_t> key = request_session(run, control);
    if (!key) {
        return false;
    }
    const ControlMessage join = make_control_message(CMD_JOIN_SESSION, *key);
    // Streams are numbered from 1 in join order, and the server must answer each join with that
    // number: the third connection expects {CMD_JOIN_SESSION, 3}, and any other reply ends the
    // run.
    for (int number = 1; number <= wanted; ++number) {
        Socket connection = open_client_connection(run_config.tcp_port, true, SOCKET_NAMES);
        ControlMessage taken{};
        if (!connection.is_open() || send_message(connection.fd(), join) != 0 ||
            recv_message(connection.fd(), taken) != 0 ||
            message_command(taken) != CMD_JOIN_SESSION ||
            message_value(taken) != static_cast<uint32_t>(number)) {
            printf("The server did not take stream %d of %d.\n", number, wanted);
            run.refused = "a stream could not join the session";
            return false;
        }
        // The buffer is checked after the stream is stored, so a stream that lacks one is released
        // with the rest.
        streams.emplace_back(std::move(connection), number);
        if (!streams.back().buffer.is_allocated()) {
            run.refused = "no memory for the streams";
            return false;
        }
    }
    if (run_config.latency) {
        // The probe connection joins last, numbered wanted + 1: 5 for four streams.
        Socket probes = join_probe_connection(run, run_config.tcp_port, *key,
                                              static_cast<uint32_t>(wanted) + 1);
        if (!probes.is_open()) {
            return false;
        }
        prober.emplace(std::move(probes), std::chrono::milliseconds(run_config.probe_interval_ms));
    }
    return true;
}

// What the probes of a phase are bounded by and read beside them.
ProbeWindowLoad phase_load(const TcpStreams& streams, bool sending) {
    ProbeWindowLoad load;
    // The lambda reads the streams by reference at each call, so the streams must outlive the
    // prober's window.
    load.moved = [&streams, sending] { return stream_bytes_moved(streams, sending); };
    load.sending = sending;
    for (const TcpStream& stream : streams) {
        // Failed streams are left out, so probes do not watch sockets that no longer carry a
        // phase.
        if (!stream.failed) {
            load.tcp_sockets.push_back(stream.socket.fd());
        }
    }
    return load;
}

// One direction of a block size on every stream; false when no stream is left.
bool measure_direction(RunRecord& run, PhaseRecord& phase, TcpStreams& streams, int control,
                       int32_t size, bool sending, LatencyProber* prober) {
    // The command is named from the server's side: the client sending asks for CMD_TO_SERVER.
    const uint32_t command = sending ? CMD_TO_SERVER : CMD_TO_CLIENT;
    if (send_message(control, make_control_message(command, static_cast<uint32_t>(size))) != 0) {
        return false;
    }
    if (prober != nullptr) {
        // Progress is zeroed before the window opens, so moved counts only this phase's bytes.
        reset_stream_progress(streams);
        prober->open_window(phase_load(streams, sending));
    }
    std::vector<StreamRecord> records = run_stream_phase(streams, control, size, sending);
    std::optional<RoundTripFigures> latency;
    // The window is closed before the empty check, so it never stays open past a phase.
    if (prober != nullptr) {
        latency = close_latency_window(run, *prober);
    }
    if (records.empty()) {
        return false;
    }
    const StreamSum sum = sum_streams(records);
    phase = measured_phase(sum.bytes, sum.ticks);
    phase.latency = latency;
    phase.summed_intervals = sum_intervals(records);
    print_summed_intervals(size, sending, phase.summed_intervals);
    phase.streams = std::move(records);
    // The sums are kept even when they failed; false then stops the walk after this size.
    return sum.ticks != FAILED_TICKS;
}

void print_stream_lines(const SizeRecord& record) {
    if (!run_config.verbose) {
        return;
    }
    for (size_t i = 0; i < record.tx.streams.size(); ++i) {
        const StreamRecord& tx = record.tx.streams[i];
        printf("Stream %3d:", tx.number);
        print_phase_rate(stdout, tx.bytes, tx.failed ? FAILED_TICKS : tx.ticks, " (failed)");
        fputs(" Tx,", stdout);
        // Rx streams are matched by index. When Rx never ran, rx is null and prints as failed with
        // 0 bytes.
        const StreamRecord* rx = i < record.rx.streams.size() ? &record.rx.streams[i] : nullptr;
        print_phase_rate(stdout, rx == nullptr ? 0 : rx->bytes,
                         rx == nullptr || rx->failed ? FAILED_TICKS : rx->ticks, " (failed)");
        fputs(" Rx.", stdout);
        print_client_figures(tx.figures, rx == nullptr ? PhaseFigures{} : rx->figures);
    }
}

void print_failed_streams(const PhaseRecord& phase, const char* direction) {
    const int failed = sum_streams(phase.streams).failed;
    if (failed > 0) {
        printf("  %d of %zu streams failed in %s.\n", failed, phase.streams.size(), direction);
    }
}

// Measures one block size on every stream; the result line, which carries the sums, follows
// the streams' own lines. False when the run must end.
bool measure_size(RunRecord& run, int control, TcpStreams& streams, int32_t size,
                  LatencyProber* prober) {
    SizeRecord& record = record_size(run, size);
    const bool sent = measure_direction(run, record.tx, streams, control, size, true, prober);
    // Rx runs only after Tx succeeded; otherwise record.rx keeps its unmeasured state and prints
    // as failed.
    const bool received =
        sent && measure_direction(run, record.rx, streams, control, size, false, prober);
    print_stream_lines(record);
    printf("Packet size %s bytes: ", make_size_label(size));
    // An unmeasured direction prints as failed whatever its ticks hold.
    print_phase_rate(stdout, record.tx.bytes, record.tx.measured ? record.tx.ticks : FAILED_TICKS,
                     " (failed)");
    fputs(" Tx, ", stdout);
    print_phase_rate(stdout, record.rx.bytes, record.rx.measured ? record.rx.ticks : FAILED_TICKS,
                     " (failed)");
    fputs(" Rx.\n", stdout);
    print_latency_line(record);
    print_failed_streams(record.tx, "Tx");
    print_failed_streams(record.rx, "Rx");
    return received;
}

}  // namespace

void tcp_session_client(RunRecord& run) {
    // The control connection, the streams and the probe connection.
    if (!descriptors_available(run_config.parallel_streams + 2)) {
        run.refused = "too few file descriptors";
        return;
    }
    const Socket control = open_client_connection(run_config.tcp_port, true, SOCKET_NAMES);
    if (!control.is_open()) {
        return;
    }
    puts("\nTCP connection established.");
    TcpStreams streams;
    std::optional<LatencyProber> prober;  // after the streams: its windows read them
    if (!open_session(run, control.fd(), streams, prober) ||
        (prober && !measure_idle_latency(run, *prober))) {
        return;
    }
    run.connected = true;
    walk_sizes(run, [&](int32_t size) {
        return measure_size(run, control.fd(), streams, size, prober ? &*prober : nullptr);
    });
    // The end record goes over control only; the stream connections close with streams.
    send_end_record(control.fd());
    puts("Done.");
}
