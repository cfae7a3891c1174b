/*
 * Adds up one phase's per-stream records in three ways: total bytes over the longest live time,
 * per-interval sums across the streams, and Jain's fairness of their rates. sum_streams and
 * jain_index skip failed streams, while sum_intervals takes every interval a stream reported.
 * print_summed_intervals prints what sum_intervals returns under a sum-of-streams label.
 */
#include "core/figures/stream_sums.h"

#include <algorithm>

#include "core/phase/phase_timer.h"

StreamSum sum_streams(const std::vector<StreamRecord>& streams) {
    StreamSum sum;
    bool any_live = false;
    for (const StreamRecord& stream : streams) {
        // A stream counts as failed either by its flag or by carrying FAILED_TICKS as its time;
        // either way it adds only to the failed count.
        if (stream.failed || stream.ticks == FAILED_TICKS) {
            ++sum.failed;
            continue;
        }
        any_live = true;
        sum.bytes += stream.bytes;
        // The streams began together, so the phase lasted as long as its slowest one: ticks of 300
        // and 500 give 500, not 800.
        sum.ticks = std::max(sum.ticks, stream.ticks);
    }
    // Also reached for an empty list, so a phase with no live stream carries the failure marker
    // rather than 0 ticks.
    if (!any_live) {
        sum.ticks = FAILED_TICKS;
    }
    return sum;
}

std::vector<IntervalFigures> sum_intervals(const std::vector<StreamRecord>& streams) {
    std::vector<IntervalFigures> sums;
    std::vector<bool> started;
    for (const StreamRecord& stream : streams) {
        const std::vector<IntervalFigures>& intervals = stream.figures.intervals;
        // Streams may report different numbers of intervals; the sums grow to the longest, so a
        // shorter stream adds only to the first slots.
        if (sums.size() < intervals.size()) {
            sums.resize(intervals.size());
            started.resize(intervals.size(), false);
        }
        for (size_t i = 0; i < intervals.size(); ++i) {
            IntervalFigures& sum = sums[i];
            const IntervalFigures& interval = intervals[i];
            // The first stream to reach slot i seeds its bounds, so the min and max below compare
            // real intervals and not the slot's initial values.
            if (!started[i]) {
                started[i] = true;
                sum.start_microseconds = interval.start_microseconds;
                sum.end_microseconds = interval.end_microseconds;
            }
            // The summed slot spans from the earliest start to the latest end of the streams' slot
            // i.
            sum.start_microseconds = std::min(sum.start_microseconds, interval.start_microseconds);
            sum.end_microseconds = std::max(sum.end_microseconds, interval.end_microseconds);
            sum.bytes += interval.bytes;
        }
    }
    return sums;
}

void print_summed_intervals(int32_t size, bool sending,
                            const std::vector<IntervalFigures>& intervals) {
    const IntervalLabel label = make_interval_label(size, sending, SUM_OF_STREAMS);
    for (const IntervalFigures& interval : intervals) {
        print_interval(label, interval, false);
    }
}

std::optional<double> jain_index(const std::vector<StreamRecord>& streams) {
    double total = 0.0;
    double squares = 0.0;
    int live = 0;
    for (const StreamRecord& stream : streams) {
        // Unlike sum_streams, a non-positive time also leaves a stream out here, which keeps the
        // division by ticks below from dividing by zero.
        if (stream.failed || stream.ticks <= 0) {
            continue;
        }
        const double rate = static_cast<double>(stream.bytes) / static_cast<double>(stream.ticks);
        total += rate;
        squares += rate * rate;
        ++live;
    }
    // squares is 0 when every live stream moved 0 bytes, which would make the ratio 0/0.
    if (live == 0 || squares <= 0.0) {
        return std::nullopt;
    }
    // (sum of rates)^2 / (n * sum of squares): rates 2 and 2 give 16/(2*8) = 1; rates 4 and 0 give
    // 16/(2*16) = 0.5.
    return total * total / (live * squares);
}
