// Latency under load against a truth the test controls: the delay path's queue times every
// packet it holds, the probes' own segments among them, while FLENKO's probes cross it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/delay_path.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr double RTT_MS = 20;
constexpr double RATE_MBIT = 100;
// A stretch of the queue log counts as loaded when its direction carried a fifth of the
// link's rate: the other direction then carries only acknowledgements and probes.
constexpr double LOADED_SHARE = 0.2;
constexpr int64_t BIN_MS = 100;

// What the path did to each probe: the time its request and its echo waited in the
// queues beyond the fixed delay, the forwarder's own lateness included.
struct ProbeCrossing {
    int64_t request_left_ms = -1;
    double waited_ms = 0;
    int segments = 0;  // 2 once both crossed
};

std::map<uint32_t, ProbeCrossing> probe_crossings(const std::string& log) {
    std::map<uint32_t, ProbeCrossing> crossings;
    for (const ProbeSegment& segment : parse_probe_segments(log)) {
        ProbeCrossing& crossing = crossings[segment.sequence];
        if (crossing.segments == 2) {
            continue;  // a retransmission
        }
        ++crossing.segments;
        crossing.waited_ms += static_cast<double>(segment.waited_us) / 1000;
        if (segment.direction == 0) {
            crossing.request_left_ms = segment.left_ms;
        }
    }
    return crossings;
}

// When the log's direction carried its phase's load: from the start of its first loaded
// stretch to the end of its last.
std::pair<int64_t, int64_t> loaded_span(const std::vector<QueueBin>& bins, int direction) {
    const double loaded_bytes = LOADED_SHARE * RATE_MBIT * 1e6 / 8 * BIN_MS / 1000;
    std::pair<int64_t, int64_t> span{-1, -1};
    for (const QueueBin& bin : bins) {
        if (bin.direction == direction && static_cast<double>(bin.bytes) >= loaded_bytes) {
            span.first = span.first < 0 ? bin.end_ms - BIN_MS : span.first;
            span.second = bin.end_ms;
        }
    }
    return span;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class LatencyOverDelayPath : public testing::TestWithParam<int> {};

// Base round trip 20 ms, 100 Mbit/s, a queue that holds a packet at most 5, 25 or 100 ms:
// the idle baseline is the round trip the path gave the idle probes, and the latency each
// TCP phase adds is what the path added to its probes' round trips, medians both. The
// path's truth counts the forwarder's own lateness, a fraction of a millisecond that a
// busy host makes more, which no client could tell from the path's.
TEST_P(LatencyOverDelayPath, AddedLatencyIsTheQueuesDelay) {
    DelayPathShape shape{RTT_MS, RATE_MBIT, 0};
    shape.queue_ms = GetParam();
    shape.queue_log = true;
    DelayPath path(shape);
    if (!path.failure().empty()) {
        GTEST_SKIP() << "no delay path: " << path.failure();
    }
    const int port = fresh_port();
    // Windows that let the queue fill to its limit: 20 ms and 100 ms at 100 Mbit/s is 1.5 MB.
    ChildProcess server(path.command(
        path.server(),
        {flenko_short_path(), "-s", "-t", "-p", std::to_string(port), "--time=3", "--window=4M"}));
    ASSERT_TRUE(server.wait_for_output("TCP server listening.", seconds(20))) << server.err();
    const ProcessResult client = run_process(
        path.command(path.client(),
                     {flenko_short_path(), "-t", "-p", std::to_string(port), "-b", "32k",
                      "--time=3", "--window=4M", "--latency", "--json", path.server().address}),
        seconds(90));
    server.send_signal(SIGINT);
    const ProcessResult forwarder = path.stop();
    ASSERT_EQ(client.exit_status, 0) << client.err;
    const json document = json::parse(client.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << client.out;

    // The idle window's probes are the first; the path's truth is what it did to them.
    const std::map<uint32_t, ProbeCrossing> crossings = probe_crossings(forwarder.out);
    const json& idle = document["latency_idle"];
    const int64_t idle_probes = idle["sent"];
    std::vector<double> idle_waits;
    for (const auto& [sequence, crossing] : crossings) {
        if (crossing.segments == 2 && sequence < idle_probes) {
            idle_waits.push_back(crossing.waited_ms);
        }
    }
    ASSERT_GT(idle_waits.size(), 50U) << "the idle probes crossed the path";
    const double idle_truth = median(idle_waits);
    EXPECT_NEAR(idle["median_ms"].get<double>(), RTT_MS + idle_truth, 0.5)
        << idle << "\npath: " << RTT_MS << " ms + " << idle_truth << " ms waited";

    const std::vector<QueueBin> bins = parse_queue_log(forwarder.out);
    for (const int direction : {0, 1}) {
        const char* name = direction == 0 ? "tx" : "rx";
        SCOPED_TRACE(name);
        const json& latency = document["results"][0][name]["latency"];
        const auto [from_ms, to_ms] = loaded_span(bins, direction);
        std::vector<double> loaded_waits;
        for (const auto& [sequence, crossing] : crossings) {
            if (crossing.segments == 2 && sequence >= idle_probes &&
                crossing.request_left_ms >= from_ms && crossing.request_left_ms <= to_ms) {
                loaded_waits.push_back(crossing.waited_ms);
            }
        }
        ASSERT_GT(loaded_waits.size(), 50U) << "the probes crossed the loaded queue";
        const double added_truth = median(loaded_waits) - idle_truth;
        const double added = latency["added_ms"];
        EXPECT_NEAR(added, added_truth, 1.0 + 0.1 * added_truth)
            << latency << "\npath: " << added_truth << " ms added, median of "
            << loaded_waits.size() << " probes";
        EXPECT_EQ(latency["lost"], 0) << latency;
    }
}

INSTANTIATE_TEST_SUITE_P(QueueLimits, LatencyOverDelayPath, testing::Values(5, 25, 100),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

}  // namespace
