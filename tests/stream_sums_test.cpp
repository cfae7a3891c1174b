// The sums of a phase over several streams, and Jain's index of how they shared it.
#include "core/figures/stream_sums.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/phase/phase_timer.h"

namespace {

StreamRecord stream(int64_t bytes, int64_t ticks, bool failed = false) {
    StreamRecord record;
    record.bytes = bytes;
    record.ticks = ticks;
    record.failed = failed;
    return record;
}

TEST(StreamSums, LiveStreamsAddUpOverTheLongestTime) {
    const StreamSum sum = sum_streams({stream(1000, 1024), stream(3000, 1030), stream(500, 1020)});
    EXPECT_EQ(sum.bytes, 4500);
    EXPECT_EQ(sum.ticks, 1030);
    EXPECT_EQ(sum.failed, 0);
}

TEST(StreamSums, FailedStreamsAreCountedAndLeftOut) {
    const StreamSum sum = sum_streams(
        {stream(1000, 1024), stream(9000, 2000, true), stream(2000, FAILED_TICKS)});
    EXPECT_EQ(sum.bytes, 1000);
    EXPECT_EQ(sum.ticks, 1024);
    EXPECT_EQ(sum.failed, 2);

    const StreamSum none = sum_streams({stream(9000, 2000, true)});
    EXPECT_EQ(none.ticks, FAILED_TICKS);
    EXPECT_EQ(none.failed, 1);
}

struct FairnessCase {
    std::vector<StreamRecord> streams;
    std::optional<double> index;
};

TEST(StreamSums, JainIndex) {
    const FairnessCase cases[] = {
        {{stream(1000, 1024), stream(1000, 1024), stream(1000, 1024)}, 1.0},
        // One stream took everything: 1/n.
        {{stream(4000, 1024), stream(0, 1024), stream(0, 1024), stream(0, 1024)}, 0.25},
        // Rates, not bytes: the same bytes over twice the time is half the rate.
        {{stream(1000, 1000), stream(1000, 2000)}, 9.0 / 10.0},
        // A failed stream is not a stream that moved nothing.
        {{stream(1000, 1024), stream(0, 1024, true)}, 1.0},
        {{stream(0, 1024, true)}, std::nullopt},
        {{stream(0, 1024)}, std::nullopt},
    };
    for (const FairnessCase& fairness : cases) {
        const std::optional<double> index = jain_index(fairness.streams);
        ASSERT_EQ(index.has_value(), fairness.index.has_value());
        if (index) {
            EXPECT_NEAR(*index, *fairness.index, 1e-9);
        }
    }
}

}  // namespace
