#include "core/figures/stream_sums.h"

#include <algorithm>

#include "core/phase/phase_timer.h"

StreamSum sum_streams(const std::vector<StreamRecord>& streams) {
    StreamSum sum;
    bool any_live = false;
    for (const StreamRecord& stream : streams) {
        if (stream.failed || stream.ticks == FAILED_TICKS) {
            ++sum.failed;
            continue;
        }
        any_live = true;
        sum.bytes += stream.bytes;
        sum.ticks = std::max(sum.ticks, stream.ticks);
    }
    if (!any_live) {
        sum.ticks = FAILED_TICKS;
    }
    return sum;
}

std::optional<double> jain_index(const std::vector<StreamRecord>& streams) {
    double total = 0.0;
    double squares = 0.0;
    int live = 0;
    for (const StreamRecord& stream : streams) {
        if (stream.failed || stream.ticks <= 0) {
            continue;
        }
        const double rate = static_cast<double>(stream.bytes) / static_cast<double>(stream.ticks);
        total += rate;
        squares += rate * rate;
        ++live;
    }
    if (live == 0 || squares <= 0.0) {
        return std::nullopt;
    }
    return total * total / (live * squares);
}
