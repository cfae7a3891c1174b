/*
 * Summarizes a client's --repeat passes for each block size and direction. summarize_direction
 * picks each pass's phase of one size out of the run's flat list and collects the rates and added
 * latencies of the measured phases. It hands them to summarize_samples for their statistics.
 * print_repeat_summary walks the sizes of one pass and prints a Tx line, then an Rx line, for each
 * size through print_direction. Every rate figure on a line uses the unit rate_of chose for the
 * mean.
 */
#include "core/figures/repeat_summary.h"

#include <cstdio>
#include <vector>

#include "core/figures/report.h"
#include "core/phase/phase_timer.h"
#include "core/run_config.h"

namespace {

// " 12.30", or " ?" for a figure a single sample cannot give.
void print_figure(const std::optional<double>& bytes_per_second, const RateInUnit& unit) {
    if (bytes_per_second) {
        // unit.scale turns bytes per second into the mean's unit, so the interval, deviation and
        // extremes read in the same unit.
        printf(unit.number, *bytes_per_second * unit.scale);
    } else {
        fputs(" ?", stdout);
    }
}

void print_direction(const RunRecord& run, int64_t size_index, bool tx) {
    const DirectionSummary summary = summarize_direction(run, size_index, tx);
    printf("Packet size %s bytes %s:", make_size_label(run_config.sizes.sizes[size_index]),
           tx ? "Tx" : "Rx");
    const SampleStatistics& rate = summary.rate;
    if (rate.count > 0) {
        // With UNIT_AUTO the unit is the one a whole phase at the mean rate would be shown in.
        const RateInUnit unit = rate_of(rate.mean, run_config.unit_mode);
        printf(unit.format, unit.value);
        fputs(", 95 % CI", stdout);
        print_figure(rate.ci_low, unit);
        fputs(" -", stdout);
        print_figure(rate.ci_high, unit);
        fputs(", sd", stdout);
        print_figure(rate.stdev, unit);
        fputs(", min", stdout);
        print_figure(rate.min, unit);
        fputs(", max", stdout);
        print_figure(rate.max, unit);
    } else {
        fputs(" no samples", stdout);
    }
    // Loss is printed only when some timed phase carried a loss figure.
    if (summary.mean_loss) {
        printf(", loss %.1f %%", *summary.mean_loss);
    }
    const SampleStatistics& added = summary.added_latency;
    if (added.count > 0) {
        printf(", latency added %.2f ms", added.mean);
        // The latency interval needs at least two samples; with one, only the mean is shown.
        if (added.ci_low && added.ci_high) {
            printf(" (95 %% CI %.2f - %.2f)", *added.ci_low, *added.ci_high);
        }
    }
    if (summary.failed > 0) {
        printf(", failed %ld", static_cast<long>(summary.failed));
    }
    putchar('\n');
}

}  // namespace

DirectionSummary summarize_direction(const RunRecord& run, int64_t size_index, bool tx) {
    DirectionSummary summary;
    std::vector<double> rates;
    std::vector<double> added_latency;
    double loss = 0.0;
    int64_t losses = 0;
    // sizes holds pass after pass, each run_config.sizes.count long, so one size recurs every
    // count entries: with 3 sizes, size_index 1 reads entries 1, 4 and 7.
    const auto count = static_cast<size_t>(run_config.sizes.count);
    for (size_t i = static_cast<size_t>(size_index); i < run.sizes.size(); i += count) {
        const PhaseRecord& phase = tx ? run.sizes[i].tx : run.sizes[i].rx;
        if (!phase.measured) {
            continue;
        }
        // Added latency is kept before the timing check, so a phase whose timing failed still
        // contributes its probes' figure.
        if (phase.latency && phase.latency->added_ms) {
            added_latency.push_back(*phase.latency->added_ms);
        }
        // Ticks of zero or less count as failed as well, so no rate divides by them.
        if (phase.ticks == FAILED_TICKS || phase.ticks <= 0) {
            ++summary.failed;
            continue;
        }
        rates.push_back(static_cast<double>(phase.bytes) * TICKS_PER_SECOND /
                        static_cast<double>(phase.ticks));
        // Loss is averaged over the timed phases that carry it, not over every phase.
        if (phase.has_loss) {
            loss += static_cast<double>(phase.loss_percent);
            ++losses;
        }
    }
    summary.rate = summarize_samples(rates);
    summary.added_latency = summarize_samples(added_latency);
    if (losses > 0) {
        summary.mean_loss = loss / static_cast<double>(losses);
    }
    return summary;
}

void print_repeat_summary(const RunRecord& run) {
    if (run_config.repeat <= 1 || run.sizes.empty()) {
        return;
    }
    // Rounded up so a last pass cut short still counts: 7 records over 3 sizes give 3 passes.
    const int64_t passes = (static_cast<int64_t>(run.sizes.size()) + run_config.sizes.count - 1) /
                           run_config.sizes.count;
    printf(
        "\nSummary of %ld passes: mean rate, 95 %% confidence interval of the mean, standard "
        "deviation, minimum, maximum.\n",
        static_cast<long>(passes));
    // The bound on run.sizes covers a first pass that stopped before its last size.
    for (int64_t i = 0; i < run_config.sizes.count && i < static_cast<int64_t>(run.sizes.size());
         ++i) {
        print_direction(run, i, true);
        print_direction(run, i, false);
    }
}
