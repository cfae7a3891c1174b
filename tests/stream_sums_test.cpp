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
    const StreamSum sum =
        sum_streams({stream(1000, 1024), stream(9000, 2000, true), stream(2000, FAILED_TICKS)});
    EXPECT_EQ(sum.bytes, 1000);
    EXPECT_EQ(sum.ticks, 1024);
    EXPECT_EQ(sum.failed, 2);

    const StreamSum none = sum_streams({stream(9000, 2000, true)});
    EXPECT_EQ(none.ticks, FAILED_TICKS);
    EXPECT_EQ(none.failed, 1);
}

IntervalFigures interval(int64_t start, int64_t end, int64_t bytes) {
    IntervalFigures figures;
    figures.start_microseconds = start;
    figures.end_microseconds = end;
    figures.bytes = bytes;
    return figures;
}

// Interval by interval, over the widest bounds; a stream whose last interval took in a
// sliver, or that failed early, adds what it has.
TEST(StreamSums, IntervalsAddUpByPosition) {
    StreamRecord first = stream(0, 0);
    first.figures.intervals = {interval(0, 500000, 100), interval(500000, 1000000, 200)};
    StreamRecord second = stream(0, 0);
    second.figures.intervals = {interval(20, 500020, 10), interval(500020, 1000040, 20),
                                interval(1000040, 1100000, 5)};
    StreamRecord failed = stream(0, 0, true);
    failed.figures.intervals = {interval(10, 500010, 1)};
    const std::vector<IntervalFigures> sums = sum_intervals({first, second, failed});
    ASSERT_EQ(sums.size(), 3U);
    EXPECT_EQ(sums[0].start_microseconds, 0);
    EXPECT_EQ(sums[0].end_microseconds, 500020);
    EXPECT_EQ(sums[0].bytes, 111);
    EXPECT_EQ(sums[1].start_microseconds, 500000);
    EXPECT_EQ(sums[1].end_microseconds, 1000040);
    EXPECT_EQ(sums[1].bytes, 220);
    EXPECT_EQ(sums[2].bytes, 5);
    EXPECT_TRUE(sum_intervals({stream(1, 1)}).empty());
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
