// What the streams of one phase (--parallel) add up to, and how evenly they shared it.
#pragma once

#include <optional>
#include <vector>

#include "core/figures/run_record.h"

// The phase's bytes are every live stream's, over the longest of their times, which all
// began together; FAILED_TICKS when every stream failed.
struct StreamSum {
    int64_t bytes = 0;
    int64_t ticks = 0;
    int failed = 0;  // streams left out of the sum
};

StreamSum sum_streams(const std::vector<StreamRecord>& streams);

// The streams' intervals (--interval) added up, interval by interval: each stream keeps
// the same schedule from its own start, which lie close together. Failed streams count
// for the intervals they reported.
std::vector<IntervalFigures> sum_intervals(const std::vector<StreamRecord>& streams);

// Prints them as interval lines of their own, after the streams' lines.
void print_summed_intervals(int32_t size, bool sending,
                            const std::vector<IntervalFigures>& intervals);

// Jain's fairness index over the live streams' rates: 1 when they are equal, 1/n when one
// took everything; empty without a live stream that moved anything.
std::optional<double> jain_index(const std::vector<StreamRecord>& streams);
