/*
 * Turns a set of probe round trips into summary figures: the sorted samples give the extremes,
 * interpolated percentiles, a mean that leaves out answers above the 95th percentile, and the
 * round trips a minute at that mean. The same figures go out as a text fragment or as JSON, with
 * empty values shown as "no answer" or written as null.
 */
#include "core/latency/round_trip_figures.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>

namespace {

using Json = nlohmann::ordered_json;

// The share of the slowest answers a trimmed mean leaves out, as responsiveness tests do:
// they are the outliers of a loaded path, which the percentiles report.
constexpr double TRIMMED_QUANTILE = 0.95;
constexpr double MS_PER_MINUTE = 60'000.0;

Json number_or_null(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

double sample_quantile(const std::vector<double>& sorted, double q) {
    // Linear interpolation over indices 0..n-1: for 5 samples and q 0.9, position 3.6 takes sample
    // 3 plus 0.6 of the step to sample 4.
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<size_t>(std::floor(position));
    // At q 1 the position lands on the last index and below + 1 would pass it; clamping keeps
    // above in range, with fraction 0 there.
    const size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = position - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

RoundTripFigures summarize_round_trips(std::vector<double> round_trips_ms, int64_t sent,
                                       int64_t lost) {
    RoundTripFigures figures;
    figures.sent = sent;
    figures.lost = lost;
    figures.answered = static_cast<int64_t>(round_trips_ms.size());
    // No answers leave every optional figure empty, which print_round_trips reports as no answer.
    if (round_trips_ms.empty()) {
        return figures;
    }
    std::sort(round_trips_ms.begin(), round_trips_ms.end());
    figures.min_ms = round_trips_ms.front();
    figures.max_ms = round_trips_ms.back();
    figures.median_ms = sample_quantile(round_trips_ms, 0.5);
    figures.p90_ms = sample_quantile(round_trips_ms, 0.9);
    figures.p99_ms = sample_quantile(round_trips_ms, 0.99);
    const double cut = sample_quantile(round_trips_ms, TRIMMED_QUANTILE);
    // Every sample up to and including the cut is kept, ties included: for 1..20 ms the cut is
    // 19.05, so 1..19 ms are kept and their mean is 10 ms.
    const auto kept_end = std::upper_bound(round_trips_ms.begin(), round_trips_ms.end(), cut);
    const auto kept = static_cast<double>(kept_end - round_trips_ms.begin());
    const double mean = std::accumulate(round_trips_ms.begin(), kept_end, 0.0) / kept;
    figures.trimmed_mean_ms = mean;
    if (mean > 0.0) {
        // 60000 ms a minute over a 45.21 ms mean gives about 1327 round trips a minute.
        figures.rpm = MS_PER_MINUTE / mean;
    }
    return figures;
}

void add_latency_against(RoundTripFigures& loaded, const RoundTripFigures& idle) {
    if (loaded.median_ms && idle.median_ms) {
        // Positive when the load slowed the median: 45.21 against an idle 20.11 gives +25.10.
        loaded.added_ms = *loaded.median_ms - *idle.median_ms;
    }
}

void print_round_trips(FILE* out, const RoundTripFigures& figures) {
    // summarize_round_trips sets median_ms together with min, p90, p99 and max, so checking it
    // alone covers the dereferences below for its figures.
    if (!figures.median_ms) {
        fprintf(out, "no answer, %lld/%lld answered", static_cast<long long>(figures.answered),
                static_cast<long long>(figures.sent));
        return;
    }
    fprintf(out, "median %.2f ms", *figures.median_ms);
    if (figures.added_ms) {
        fprintf(out, " (%+.2f)", *figures.added_ms);
    }
    fprintf(out, ", min %.2f, p90 %.2f, p99 %.2f, max %.2f ms, RPM %.0f, %lld/%lld answered",
            *figures.min_ms, *figures.p90_ms, *figures.p99_ms, *figures.max_ms,
            figures.rpm.value_or(0.0), static_cast<long long>(figures.answered),
            static_cast<long long>(figures.sent));
    // TCP's rtt is printed only for a phase whose loaded connections gave readings.
    if (figures.loaded_rtt_ms) {
        fprintf(out, ", TCP rtt %.2f ms", *figures.loaded_rtt_ms);
    }
}

Json round_trips_json(const RoundTripFigures& figures) {
    return {
        {"sent", figures.sent},
        {"answered", figures.answered},
        {"lost", figures.lost},
        {"min_ms", number_or_null(figures.min_ms)},
        {"median_ms", number_or_null(figures.median_ms)},
        {"p90_ms", number_or_null(figures.p90_ms)},
        {"p99_ms", number_or_null(figures.p99_ms)},
        {"max_ms", number_or_null(figures.max_ms)},
        {"trimmed_mean_ms", number_or_null(figures.trimmed_mean_ms)},
        {"rpm", number_or_null(figures.rpm)},
        {"added_ms", number_or_null(figures.added_ms)},
        {"loaded_rtt_ms", number_or_null(figures.loaded_rtt_ms)},
    };
}
