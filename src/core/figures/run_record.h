// What a client measured, kept for a report after the run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/latency/round_trip_figures.h"
#include "core/phase/phase_watch.h"
#include "core/run_config.h"

// One stream's share of a phase of a run over several (--parallel).
struct StreamRecord {
    int number = 0;       // from 1, as both sides count them
    bool failed = false;  // its connection was lost: left out of the phase's sum
    int64_t bytes = 0;
    int64_t ticks = 0;
    PhaseFigures figures;
    // UDP: datagrams this side sent or counted, and the share of them lost.
    std::optional<int64_t> datagrams;
    std::optional<int64_t> loss_percent;
};

struct PhaseRecord {
    bool measured = false;  // the phase ran to its end and was timed
    int64_t bytes = 0;
    int64_t ticks = 0;      // FAILED_TICKS when the timing failed
    bool has_loss = false;  // UDP only
    int64_t loss_percent = 0;
    PhaseFigures figures;  // beyond the rate, when asked for
    // UDP: datagrams this client sent (given up ones included) or counted.
    std::optional<int64_t> datagrams;
    // UDP, this client sending: whether it handed the kernel batches of them.
    std::optional<bool> segmentation;
    // Runs over several streams: each stream's figures; the phase holds their sum.
    std::vector<StreamRecord> streams;
    std::vector<IntervalFigures> summed_intervals;  // theirs, added up (--interval)
    // With --latency: what the probes sent while the phase ran measured.
    std::optional<RoundTripFigures> latency;
};

struct SizeRecord {
    int32_t size = 0;
    PhaseRecord tx;  // this client sending
    PhaseRecord rx;  // this client receiving
};

// Owned by main for the length of a client run, written by the client role and read for
// the report after it returns.
struct RunRecord {
    bool connected = false;
    // Why the run could not start, when the client found out itself; null otherwise.
    const char* refused = nullptr;
    // With --latency: the probes' figures over the idle path, before the first phase.
    std::optional<RoundTripFigures> idle_latency;
    // In the order measured: pass after pass over the block sizes.
    std::vector<SizeRecord> sizes;
};

// Starts the record of the next block size of the walk.
SizeRecord& record_size(RunRecord& run, int32_t size);

PhaseRecord measured_phase(int64_t bytes, int64_t ticks);
PhaseRecord measured_phase(int64_t bytes, int64_t ticks, int64_t loss_percent);
