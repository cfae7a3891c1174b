// What the round trips of small probes say: over an idle path, and during a phase's load.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

struct RoundTripFigures {
    int64_t sent = 0;
    int64_t answered = 0;
    int64_t lost = 0;  // unanswered within the bound
    // Empty when no probe was answered.
    std::optional<double> min_ms;
    std::optional<double> median_ms;
    std::optional<double> p90_ms;
    std::optional<double> p99_ms;
    std::optional<double> max_ms;
    std::optional<double> trimmed_mean_ms;  // of the answers at or below the 95th percentile
    std::optional<double> rpm;              // round trips a minute at that mean
    // During a phase: its median less the idle one.
    std::optional<double> added_ms;
    // TCP's own smoothed round-trip time of the loaded connections, the median of readings
    // taken while the phase ran (a receiver's estimate where this side received).
    std::optional<double> loaded_rtt_ms;
};

// The value at quantile q (0..1) of sorted samples, interpolated between neighbours;
// samples must not be empty.
double sample_quantile(const std::vector<double>& sorted, double q);

// Figures of the answered round trips, in milliseconds, of sent probes of which lost went
// unanswered.
RoundTripFigures summarize_round_trips(std::vector<double> round_trips_ms, int64_t sent,
                                       int64_t lost);

// Sets loaded.added_ms against the idle figures, where both have a median.
void add_latency_against(RoundTripFigures& loaded, const RoundTripFigures& idle);

// "median 45.21 ms (+25.10), min 20.05, p90 50.02, p99 55.13, max 60.01 ms, RPM 1327,
// 300/300 answered": what a text line says of one set of probes.
void print_round_trips(FILE* out, const RoundTripFigures& figures);

nlohmann::ordered_json round_trips_json(const RoundTripFigures& figures);
