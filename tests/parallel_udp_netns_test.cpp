// A UDP run over two streams between two hosts, one direction losing a known share of its
// datagrams: each stream's loss and the sums agree with what each side counted.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"
#include "support/tcp_transcript.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

// Vectors below are sized STREAMS + 1 so that stream numbers 1 to STREAMS index them directly;
// slot 0 is never filled and keeps -1.
constexpr size_t STREAMS = 2;
// The nft rule drops this share of the UDP datagrams the server's host takes in, so only the
// client's sending direction loses any.
constexpr int DROPPED_PERCENT = 20;

// Whole percent, truncated: 1000 sent and 803 arrived give 197 * 100 / 1000 = 19; nothing sent
// gives 0 rather than dividing by zero.
int64_t share_lost(int64_t sent, int64_t arrived) {
    return sent == 0 ? 0 : (sent - arrived) * 100 / sent;
}

TEST(ParallelUdpAcrossALink, StreamLossesAgreeWithTheCounts) {
    NetnsPair hosts;
    SKIP_WITHOUT_NAMESPACES(hosts);
    const std::string nft = find_program("nft");
    if (nft.empty()) {
        GTEST_SKIP() << "nft (nftables) is not installed";
    }
    // Every datagram the server's host takes in, whatever port its stream has.
    ASSERT_EQ(
        hosts.run(hosts.server(), {nft,
                                   "table inet flenko_loss { chain input { type filter hook input "
                                   "priority 0; meta l4proto udp numgen random mod 100 < " +
                                       std::to_string(DROPPED_PERCENT) + " drop; }; }"}),
        "");
    const std::string port = std::to_string(fresh_port());
    // Paced well below what either host can move, so that only the rule loses datagrams.
    ChildProcess server(hosts.command(hosts.server(), {flenko_short_path(), "-s", "-u", "-p", port,
                                                       "--time=2", "--rate=20M", "--json"}));
    // The server's listening line is read from standard error, since its standard output holds
    // only the JSON lines counted below.
    ASSERT_TRUE(server.wait_for_error("UDP server listening.", seconds(10))) << server.err();
    const ProcessResult run = run_process(
        hosts.command(hosts.client(),
                      {flenko_short_path(), "-u", "-p", port, "-b", "1k", "--time=2", "--rate=20M",
                       "--parallel=" + std::to_string(STREAMS), "--json", hosts.server().address}),
        seconds(60));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(document["completed"], true) << run.out;

    // A line per stream and direction.
    ASSERT_TRUE(wait_for_count(server, "\"stream\":", 2 * STREAMS, seconds(10))) << server.out();
    // Only after every stream and direction has its line is the server stopped, so that finish
    // returns the whole output.
    server.send_signal(SIGINT);
    const ProcessResult served = server.finish(seconds(10));
    // The server's count of each stream: what it received, and what it sent.
    std::vector<int64_t> server_received(STREAMS + 1, -1);
    std::vector<int64_t> server_sent(STREAMS + 1, -1);
    for (const std::string& text : lines_of(served.out)) {
        const json line = json::parse(text, nullptr, false);
        // Checked before the number indexes the count vectors, so that a stray number cannot reach
        // past their end.
        const int stream = line["stream"].get<int>();
        ASSERT_TRUE(stream >= 1 && stream <= static_cast<int>(STREAMS)) << text;
        (line["direction"] == "rx" ? server_received : server_sent)[stream] =
            line["datagrams"].get<int64_t>();
    }

    const json& tx = document["results"][0]["tx"];
    const json& rx = document["results"][0]["rx"];
    ASSERT_EQ(tx["streams"].size(), STREAMS) << tx.dump(1);
    ASSERT_EQ(rx["streams"].size(), STREAMS) << rx.dump(1);
    int64_t sent_sum = 0;
    int64_t arrived_sum = 0;
    int64_t bytes_sum = 0;
    for (const json& stream : tx["streams"]) {
        SCOPED_TRACE(stream.dump());
        const int number = stream["stream"].get<int>();
        const int64_t sent = stream["datagrams"].get<int64_t>();
        const int64_t arrived = server_received[number];
        // A sending stream's bytes are what the server received, not what was sent: 803 datagrams
        // arrived of 1k each give 822272 bytes.
        EXPECT_EQ(stream["bytes"].get<int64_t>(), arrived * 1024);
        EXPECT_EQ(stream["loss_percent"].get<int64_t>(), share_lost(sent, arrived));
        // Six points of room, since each datagram is dropped at random and two seconds at this
        // pace give a sample whose share wanders.
        EXPECT_NEAR(stream["loss_percent"].get<double>(), DROPPED_PERCENT, 6);
        sent_sum += sent;
        arrived_sum += arrived;
        bytes_sum += stream["bytes"].get<int64_t>();
    }
    EXPECT_EQ(tx["datagrams"].get<int64_t>(), sent_sum);
    EXPECT_EQ(tx["bytes"].get<int64_t>(), bytes_sum);
    // The phase's loss comes from the summed counts, not from averaging the streams' percentages,
    // so it matches share_lost over the totals.
    EXPECT_EQ(tx["loss_percent"].get<int64_t>(), share_lost(sent_sum, arrived_sum));

    // Reused for the receiving direction, where the server's counts are the sent side and the
    // client's are the arrived side.
    sent_sum = arrived_sum = 0;
    for (const json& stream : rx["streams"]) {
        SCOPED_TRACE(stream.dump());
        const int number = stream["stream"].get<int>();
        const int64_t arrived = stream["datagrams"].get<int64_t>();
        const int64_t sent = server_sent[number];
        EXPECT_EQ(stream["loss_percent"].get<int64_t>(), share_lost(sent, arrived));
        // The rule hooks only the server's input, so nothing the server sends is dropped and every
        // receiving stream must show 0.
        EXPECT_EQ(stream["loss_percent"], 0);
        sent_sum += sent;
        arrived_sum += arrived;
    }
    // The receiving phase's datagrams are those that reached the client, summed over its streams.
    EXPECT_EQ(rx["datagrams"].get<int64_t>(), arrived_sum);
    EXPECT_EQ(rx["loss_percent"].get<int64_t>(), share_lost(sent_sum, arrived_sum));
}

}  // namespace
