// The figures of a set of probes' round trips, and the prober that gathers them, driven
// over a local socket pair.
#include "core/latency/round_trip_figures.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/latency/latency_prober.h"
#include "core/latency/probe_echo.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RoundTripFigures, QuantilesInterpolateBetweenNeighbours) {
    const struct {
        std::vector<double> sorted;
        double q;
        double expected;
    } cases[] = {
        {{7}, 0.5, 7},
        {{7}, 0.99, 7},
        {{1, 3}, 0.5, 2},
        {{1, 2, 3, 4}, 0.5, 2.5},
        {{1, 2, 3, 4}, 0.0, 1},
        {{1, 2, 3, 4}, 1.0, 4},
        {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.9, 90},
        {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.99, 99},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(sample_quantile(c.sorted, c.q), c.expected) << c.q;
    }
}

// A hundred answers of 10 to 109 ms, unsorted, and two probes lost: the trimmed mean
// keeps those at or below the 95th percentile (104.05 ms), RPM follows from it.
TEST(RoundTripFigures, SummarizeGivesEveryFigure) {
    std::vector<double> round_trips;
    for (int i = 99; i >= 0; --i) {
        round_trips.push_back(10.0 + i);
    }
    RoundTripFigures figures = summarize_round_trips(round_trips, 102, 2);
    EXPECT_EQ(figures.sent, 102);
    EXPECT_EQ(figures.answered, 100);
    EXPECT_EQ(figures.lost, 2);
    EXPECT_DOUBLE_EQ(*figures.min_ms, 10);
    EXPECT_DOUBLE_EQ(*figures.max_ms, 109);
    EXPECT_DOUBLE_EQ(*figures.median_ms, 59.5);
    EXPECT_DOUBLE_EQ(*figures.p90_ms, 99.1);
    EXPECT_DOUBLE_EQ(*figures.p99_ms, 108.01);
    // 10 .. 104: 95 answers.
    EXPECT_DOUBLE_EQ(*figures.trimmed_mean_ms, 57);
    EXPECT_DOUBLE_EQ(*figures.rpm, 60000.0 / 57);
    EXPECT_FALSE(figures.added_ms);

    RoundTripFigures idle = summarize_round_trips({20, 21, 22}, 3, 0);
    add_latency_against(figures, idle);
    EXPECT_DOUBLE_EQ(*figures.added_ms, 59.5 - 21);
}

TEST(RoundTripFigures, NoAnswerGivesCountsAlone) {
    RoundTripFigures figures = summarize_round_trips({}, 5, 5);
    EXPECT_EQ(figures.answered, 0);
    EXPECT_EQ(figures.lost, 5);
    EXPECT_FALSE(figures.median_ms);
    EXPECT_FALSE(figures.rpm);
    add_latency_against(figures, summarize_round_trips({20}, 1, 0));
    EXPECT_FALSE(figures.added_ms);
}

// A prober on one end of a socket pair; the other end echoes, swallows or closes.
struct ProbedPair {
    ProbedPair() {
        int ends[2] = {-1, -1};
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        prober_end = Socket(ends[0]);
        peer_end = Socket(ends[1]);
    }
    Socket prober_end;
    Socket peer_end;
};

TEST(LatencyProber, EchoedProbesAreAllAnsweredAtTheirPace) {
    ProbedPair pair;
    ProbeEcho echo(std::move(pair.peer_end));
    ASSERT_TRUE(echo.start());
    LatencyProber prober(std::move(pair.prober_end), milliseconds(10));
    ASSERT_TRUE(prober.start());
    const auto opened = steady_clock::now();
    prober.open_window({});
    std::this_thread::sleep_for(milliseconds(300));
    const RoundTripFigures figures = prober.close_window();
    const auto lasted = std::chrono::duration<double, std::milli>(steady_clock::now() - opened);
    EXPECT_GT(figures.sent, 0);
    // Never faster than the pace: one at the window's opening, then one per interval.
    EXPECT_LE(figures.sent, lasted.count() / 10 + 1);
    EXPECT_EQ(figures.answered, figures.sent);
    EXPECT_EQ(figures.lost, 0);
    EXPECT_TRUE(figures.median_ms);
}

// A peer that reads the probes but never answers: the window still closes, each probe
// lost once its bound has passed, and the next window starts afresh.
TEST(LatencyProber, UnansweredProbesAreLostWithinTheirBound) {
    ProbedPair pair;
    std::atomic<bool> done{false};
    std::thread swallow([&] {
        char bytes[512];
        while (!done && recv(pair.peer_end.fd(), bytes, sizeof bytes, MSG_DONTWAIT) != 0) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    {
        LatencyProber prober(std::move(pair.prober_end), milliseconds(10));
        ASSERT_TRUE(prober.start());
        prober.open_window({});
        std::this_thread::sleep_for(milliseconds(100));
        const auto closing = steady_clock::now();
        const RoundTripFigures figures = prober.close_window();
        EXPECT_LE(steady_clock::now() - closing, PROBE_ANSWER_LIMIT + std::chrono::seconds(2));
        EXPECT_GT(figures.sent, 0);
        EXPECT_EQ(figures.lost, figures.sent);
        EXPECT_EQ(figures.answered, 0);
        EXPECT_FALSE(figures.median_ms);
    }
    done = true;
    swallow.join();
}

std::chrono::microseconds process_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A peer that has gone: closing the window does not wait out the bound, and the prober,
// whose connection stays readable at its end, does not spin on it.
TEST(LatencyProber, ClosedPeerEndsTheWaitAtOnce) {
    ProbedPair pair;
    LatencyProber prober(std::move(pair.prober_end), milliseconds(10));
    ASSERT_TRUE(prober.start());
    prober.open_window({});
    std::this_thread::sleep_for(milliseconds(50));
    pair.peer_end = Socket();
    std::this_thread::sleep_for(milliseconds(50));
    const auto closing = steady_clock::now();
    const RoundTripFigures figures = prober.close_window();
    EXPECT_LT(steady_clock::now() - closing, PROBE_ANSWER_LIMIT);
    EXPECT_EQ(figures.answered + figures.lost, figures.sent);
    const auto before = process_cpu_time();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LT(process_cpu_time() - before, milliseconds(100));
}

// Probes are bounded by the load's bytes (16 bytes a probe, 1 % of what moved), and only
// those sent while it still grew count.
TEST(LatencyProber, LoadBoundsTheProbesAndEndsTheirCount) {
    ProbedPair pair;
    ProbeEcho echo(std::move(pair.peer_end));
    ASSERT_TRUE(echo.start());
    LatencyProber prober(std::move(pair.prober_end), milliseconds(10));
    ASSERT_TRUE(prober.start());

    // 8000 bytes moved at once, then nothing: room for five probes.
    ProbeWindowLoad fixed;
    fixed.moved = [] { return int64_t{8000}; };
    prober.open_window(fixed);
    std::this_thread::sleep_for(milliseconds(200));
    RoundTripFigures figures = prober.close_window();
    EXPECT_GT(figures.sent, 0);
    EXPECT_LE(figures.sent, 5);

    // Plenty moved while it grew for 100 ms, then it stopped: the probes after that are
    // not the load's.
    std::atomic<int64_t> moved{0};
    std::atomic<bool> growing{true};
    std::thread load([&] {
        while (growing) {
            moved += 1'000'000;
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    ProbeWindowLoad growing_load;
    growing_load.moved = [&moved] { return moved.load(); };
    const auto opened = steady_clock::now();
    prober.open_window(growing_load);
    std::this_thread::sleep_for(milliseconds(100));
    growing = false;
    const auto stopped = steady_clock::now();
    load.join();
    std::this_thread::sleep_for(milliseconds(300));
    figures = prober.close_window();
    const auto grew = std::chrono::duration<double, std::milli>(stopped - opened);
    EXPECT_GT(figures.sent, 0);
    EXPECT_LE(figures.sent, grew.count() / 10 + 2);
    EXPECT_EQ(figures.answered, figures.sent);
}

}  // namespace
