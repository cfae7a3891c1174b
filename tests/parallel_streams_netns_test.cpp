// A run over several streams between two hosts whose link is capped: the streams together
// carry what the link does, and the document's streams add up to its sums.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr double LINK_BITS = 100e6;
// What TCP over IPv6 carries of a frame the token bucket counts: 1428 bytes of data (1500
// less IPv6's 40 and TCP's 20 with timestamps' 12) in 1514 (with Ethernet's 14).
constexpr double PAYLOAD_SHARE = 1428.0 / 1514.0;
constexpr double TOLERANCE = 0.03;
constexpr int STREAMS = 3;

TEST(ParallelStreamsAcrossALink, StreamsSumToTheLinkBothWays) {
    NetnsPair hosts;
    SKIP_WITHOUT_NAMESPACES(hosts);
    // A 256 KiB burst spans 20 ms of the bucket's timer firing late (a sanitized build, other
    // tests beside it) and adds at most 0.7 % over the phase.
    ASSERT_EQ(hosts.cap_link("100mbit", "256kb"), "");
    const std::string port = std::to_string(fresh_port());
    ChildProcess server(hosts.command(
        hosts.server(), {flenko_short_path(), "-s", "-t", "-p", port, "--time=3", "--json"}));
    ASSERT_TRUE(server.wait_for_error("TCP server listening.", seconds(10))) << server.err();
    const ProcessResult run = run_process(
        hosts.command(hosts.client(),
                      {flenko_short_path(), "-t", "-p", port, "-b", "32k", "--time=3",
                       "--parallel=" + std::to_string(STREAMS), "--json", hosts.server().address}),
        seconds(60));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(document["completed"], true) << run.out;
    EXPECT_EQ(document["parallel"], STREAMS);
    for (const char* direction : {"tx", "rx"}) {
        SCOPED_TRACE(direction);
        const json& phase = document["results"][0][direction];
        ASSERT_TRUE(phase["bytes_per_second"].is_number()) << phase.dump(1);
        const double bits = phase["bytes_per_second"].get<double>() * 8;
        EXPECT_NEAR(bits / (LINK_BITS * PAYLOAD_SHARE), 1.0, TOLERANCE) << bits << " bit/s";
        ASSERT_EQ(phase["streams"].size(), static_cast<size_t>(STREAMS)) << phase.dump(1);
        int64_t bytes = 0;
        for (int i = 0; i < STREAMS; ++i) {
            const json& stream = phase["streams"][i];
            EXPECT_EQ(stream["stream"], i + 1);
            EXPECT_EQ(stream["failed"], false);
            bytes += stream["bytes"].get<int64_t>();
        }
        EXPECT_EQ(phase["bytes"].get<int64_t>(), bytes);
        EXPECT_EQ(phase["failed_streams"], 0);
        EXPECT_TRUE(phase["jain_index"].is_number()) << phase.dump(1);
    }
    // The server's log has a line per stream and phase, numbered.
    ASSERT_TRUE(server.wait_for_output("\"stream\":3", seconds(10))) << server.out();
    server.send_signal(SIGINT);
    const ProcessResult served = server.finish(seconds(10));
    const std::vector<std::string> lines = lines_of(served.out);
    ASSERT_EQ(lines.size(), 2U * STREAMS) << served.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const json line = json::parse(lines[i], nullptr, false);
        EXPECT_EQ(line["stream"], static_cast<int>(i % STREAMS) + 1) << lines[i];
        EXPECT_EQ(line["streams"], STREAMS) << lines[i];
    }
}

}  // namespace
