// One server serving a TCP and a UDP client whose phases overlap: each phase keeps its length.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr double PHASE_SECONDS = 2.0;
// The receiving phases are timed across the link, from the record that asks for them to
// the one that ends them.
constexpr double PHASE_TOLERANCE_SECONDS = 0.1;

// Paced so that the two benchmarks together stay below the link's 10 Mbit/s: a record
// queued behind data would lengthen the receiving phases whatever the server's alarm did.
const std::string RATE = "--rate=4M";

std::vector<std::string> client(const std::string& protocol, const std::string& port,
                                const NetnsHost& server) {
    return {flenko_short_path(), protocol, "-p", port, "--time=2", RATE, "--json", "-b", "8k",
            server.address};
}

// Every phase a client's JSON document holds lasted the phase length.
void expect_phase_lengths(const ProcessResult& run, const char* who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(document["completed"], true) << run.out;
    ASSERT_EQ(document["results"].size(), 1U) << run.out;
    for (const char* direction : {"tx", "rx"}) {
        const json& phase = document["results"][0][direction];
        ASSERT_TRUE(phase.is_object() && phase["seconds"].is_number())
            << direction << ": " << run.out;
        EXPECT_NEAR(phase["seconds"].get<double>(), PHASE_SECONDS, PHASE_TOLERANCE_SECONDS)
            << direction;
    }
}

// The UDP client starts a second after the TCP client, so that each sending phase of one
// role begins while the other role's is under way, on both sides.
TEST(OverlappingRoles, EveryPhaseOfBothClientsLastsItsLength) {
    NetnsPair hosts;
    SKIP_WITHOUT_NAMESPACES(hosts);
    const std::string port = std::to_string(fresh_port());
    ChildProcess server(
        hosts.command(hosts.server(), {flenko_short_path(), "-s", "-p", port, "--time=2", RATE}));
    ASSERT_TRUE(server.wait_for_output("TCP server listening.\n", seconds(10))) << server.err();
    ASSERT_TRUE(server.wait_for_output("UDP server listening.\n", seconds(10))) << server.err();

    ChildProcess tcp_client(hosts.command(hosts.client(), client("-t", port, hosts.server())));
    ASSERT_TRUE(server.wait_for_output("TCP connection established", seconds(10))) << server.out();
    std::this_thread::sleep_for(seconds(1));
    ChildProcess udp_client(hosts.command(hosts.client(), client("-u", port, hosts.server())));
    const ProcessResult tcp_run = tcp_client.finish(seconds(30));
    const ProcessResult udp_run = udp_client.finish(seconds(30));

    expect_phase_lengths(tcp_run, "TCP client");
    expect_phase_lengths(udp_run, "UDP client");
    server.send_signal(SIGINT);
    EXPECT_EQ(server.finish(seconds(10)).exit_status, 0);
}

}  // namespace
