// A client's latency probes within its run's session (--latency): the probe connection's
// joining, the idle baseline, and the lines that report them.
#pragma once

#include <cstdint>

#include "core/figures/run_record.h"
#include "core/latency/latency_prober.h"
#include "core/socket_setup.h"

// Joins the session of key on the server's port as its connection number: the probe
// connection, or a closed Socket after a line saying why (in run.refused).
Socket join_probe_connection(RunRecord& run, int port, uint32_t key, uint32_t number);

// Starts the prober and measures the idle path before any phase: false after a line saying
// why (in run.refused).
bool measure_idle_latency(RunRecord& run, LatencyProber& prober);

// Closes a phase's window: its figures, set against the idle ones.
RoundTripFigures close_latency_window(const RunRecord& run, LatencyProber& prober);

// The line after a result line, with --latency: each direction's figures.
void print_latency_line(const SizeRecord& record);
