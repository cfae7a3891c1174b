/*
 * Helpers the client's run uses around its latency prober: joining the probe connection to the
 * server's session, taking a one-second idle baseline before the first phase, closing a phase's
 * window with its added latency against that baseline, and printing both directions of a size's
 * figures. A failure is reported both on standard output and in run.refused.
 */
#include "core/latency/probe_session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/run_config.h"
#include "core/wire/control_message.h"

namespace {

// How long the idle path is probed before the first phase.
constexpr auto IDLE_BASELINE = std::chrono::seconds(1);

void print_direction(const char* label, const PhaseRecord& phase) {
    fputs(label, stdout);
    // A direction without latency figures prints "not measured" in their place.
    if (phase.latency) {
        print_round_trips(stdout, *phase.latency);
    } else {
        fputs("not measured", stdout);
    }
}

}  // namespace

Socket join_probe_connection(RunRecord& run, int port, uint32_t key, uint32_t number) {
    Socket connection = open_client_connection(port, true, {"socket()", "bind()"});
    ControlMessage taken{};
    // The join holds only if the server answers with the same command and the connection number
    // expected; any other reply, or a failed send or receive, refuses the run.
    if (!connection.is_open() ||
        send_message(connection.fd(), make_control_message(CMD_JOIN_SESSION, key)) != 0 ||
        recv_message(connection.fd(), taken) != 0 || message_command(taken) != CMD_JOIN_SESSION ||
        message_value(taken) != number) {
        puts("The server did not take the probe connection.");
        run.refused = "the probe connection could not join the session";
        return Socket();
    }
    return connection;
}

bool measure_idle_latency(RunRecord& run, LatencyProber& prober) {
    if (!prober.start()) {
        run.refused = "no thread for the probes";
        return false;
    }
    // An empty load puts no byte budget on the baseline, so probes go out at the full pace for the
    // whole second.
    prober.open_window({});
    std::this_thread::sleep_for(IDLE_BASELINE);
    run.idle_latency = prober.close_window();
    fputs("Idle latency: ", stdout);
    print_round_trips(stdout, *run.idle_latency);
    puts(".");
    return true;
}

RoundTripFigures close_latency_window(const RunRecord& run, LatencyProber& prober) {
    RoundTripFigures figures = prober.close_window();
    // Without an idle baseline, added_ms stays empty.
    if (run.idle_latency) {
        add_latency_against(figures, *run.idle_latency);
    }
    return figures;
}

void print_latency_line(const SizeRecord& record) {
    if (!run_config.latency) {
        return;
    }
    print_direction("Latency Tx: ", record.tx);
    print_direction("; Rx: ", record.rx);
    puts(".");
}
