// Runs over several streams (--parallel) over loopback: how a server hands out and guards
// its sessions, and how a client meets a server that has none.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/control_message.h"
#include "support/netns.h"
#include "support/peer.h"
#include "support/plain_server.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A client that learns it cannot run must say so this soon.
constexpr auto REFUSAL_LIMIT = seconds(5);
// Each stream's phases are paced on both sides: these tests are about the streams'
// mechanics, and unpaced runs over loopback would take the cores from the tests beside them
// that measure a rate.
constexpr const char* LIGHT_PACE = "--rate=50m";

std::unique_ptr<ChildProcess> start_tcp_server(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {flenko_short_path(), "-s", "-t", "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ChildProcess>(argv);
    if (!server->wait_for_output("TCP server listening.\n", seconds(5))) {
        return nullptr;
    }
    return server;
}

std::vector<std::string> client(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {flenko_short_path(), "-t", "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.emplace_back("::1");
    return argv;
}

json document_of(const ProcessResult& run) {
    return json::parse(run.out, nullptr, false);
}

void expect_clean_refusal(bool udp, int port) {
    std::vector<std::string> argv = {
        flenko_short_path(), udp ? "-u" : "-t", "-p", std::to_string(udp ? port - 1 : port),
        "--parallel=4",      "--json",          "::1"};
    const auto start = steady_clock::now();
    const ProcessResult run = run_process(argv, seconds(20));
    EXPECT_LT(steady_clock::now() - start, REFUSAL_LIMIT);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("The server does not serve runs over several streams (--parallel).\n"),
              std::string::npos)
        << run.err;
    const json document = document_of(run);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(document["completed"], false);
    EXPECT_EQ(document["results"].size(), 0U) << run.out;
    EXPECT_EQ(document["ended_early"], "the server does not serve --parallel");
}

// TCP and UDP clients alike: a UDP client's control connection goes to the port after -p.
TEST(ParallelStreams, ClientRefusesCleanlyAgainstAServerWithoutSessions) {
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        PlainServer server;
        ASSERT_TRUE(server.listening());
        expect_clean_refusal(udp, server.port());
    }
}

TEST(ParallelStreams, ServerRefusesMoreStreamsThanItServesOnBothSides) {
    const int port = fresh_port();
    const auto server = start_tcp_server(port, {"--max-streams=2", LIGHT_PACE});
    ASSERT_NE(server, nullptr);
    const ProcessResult run = run_process(client(port, {"--parallel=3"}), seconds(20));
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_NE(run.out.find("The server serves at most 2 streams a run; --parallel=3 asks for "
                           "more.\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(
        server->wait_for_output("asked for 3 streams; this server serves at most 2", seconds(5)))
        << server->out();
    // And serves the next client as ever.
    const ProcessResult next =
        run_process(client(port, {"--parallel=2", "-b", "8k", LIGHT_PACE}), seconds(20));
    EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("Packet size  8k bytes: "), std::string::npos) << next.out;
}

// While a run over three streams goes on, a connection names a session that is not its
// own, and another client comes as a plain one: the first is closed at once with a line,
// the run goes on unharmed, and the plain client is served after it.
TEST(ParallelStreams, ForeignJoinIsClosedAndAWaitingClientServedAfter) {
    const int port = fresh_port();
    const auto server = start_tcp_server(port, {"--time=2", LIGHT_PACE});
    ASSERT_NE(server, nullptr);
    ChildProcess run(client(port, {"--parallel=3", "-b", "8k", "--time=2", LIGHT_PACE, "--json"}));
    ASSERT_TRUE(server->wait_for_output("3 streams ... ", seconds(10))) << server->out();

    Socket foreign = connect_to("::1", port);
    ASSERT_TRUE(foreign.is_open());
    ASSERT_TRUE(send_record(foreign.fd(), CMD_JOIN_SESSION, 12345));
    ChildProcess waiting(client(port, {"-b", "8k", "--time=1", LIGHT_PACE}));
    EXPECT_TRUE(drain_until_closed(foreign.fd(), 2000));
    EXPECT_TRUE(server->wait_for_output("names no session it belongs to; closed.\n", seconds(2)))
        << server->out();

    const ProcessResult parallel = run.finish(seconds(30));
    EXPECT_EQ(parallel.exit_status, 0) << parallel.err;
    const json document = document_of(parallel);
    ASSERT_TRUE(document.is_object()) << parallel.out;
    EXPECT_EQ(document["completed"], true) << parallel.out;
    for (const char* direction : {"tx", "rx"}) {
        const json& phase = document["results"][0][direction];
        EXPECT_EQ(phase["failed"], false) << phase.dump(1);
        EXPECT_EQ(phase["failed_streams"], 0) << phase.dump(1);
        EXPECT_EQ(phase["streams"].size(), 3U) << phase.dump(1);
    }
    const ProcessResult plain = waiting.finish(seconds(30));
    EXPECT_EQ(plain.exit_status, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("Packet size  8k bytes: "), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("(failed)"), std::string::npos) << plain.out;
}

// A join with no session being served: closed with the same line; the server goes on.
TEST(ParallelStreams, JoinWithoutASessionIsClosed) {
    const int port = fresh_port();
    const auto server = start_tcp_server(port, {LIGHT_PACE});
    ASSERT_NE(server, nullptr);
    Socket stray = connect_to("::1", port);
    ASSERT_TRUE(stray.is_open());
    ASSERT_TRUE(send_record(stray.fd(), CMD_JOIN_SESSION, 1));
    EXPECT_TRUE(drain_until_closed(stray.fd(), 2000));
    EXPECT_TRUE(server->wait_for_output("names no session it belongs to; closed.\n", seconds(2)))
        << server->out();
    const ProcessResult run =
        run_process(client(port, {"--parallel=2", "-b", "1k", LIGHT_PACE}), seconds(20));
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
}

// The most streams a client may ask for, each with its thread and buffer on both sides:
// the run completes, every stream moves data, and the server listens again.
TEST(ParallelStreams, MostStreamsRunWhole) {
    const int port = fresh_port();
    // 1 Mbit/s a stream: 128 of them unpaced would take the cores from the tests beside.
    const auto server = start_tcp_server(port, {"--time=1", "--rate=1m"});
    ASSERT_NE(server, nullptr);
    const ProcessResult run = run_process(
        client(port, {"--parallel=128", "-b", "32k", "--time=1", "--rate=1m", "--json"}),
        seconds(60));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const json document = document_of(run);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(document["completed"], true);
    for (const char* direction : {"tx", "rx"}) {
        const json& phase = document["results"][0][direction];
        ASSERT_EQ(phase["streams"].size(), 128U);
        int64_t bytes = 0;
        for (const json& stream : phase["streams"]) {
            EXPECT_GT(stream["bytes"].get<int64_t>(), 0) << stream.dump();
            bytes += stream["bytes"].get<int64_t>();
        }
        EXPECT_EQ(phase["bytes"].get<int64_t>(), bytes);
    }
    EXPECT_TRUE(server->wait_for_output("\nDone.\nTCP server listening.\n", seconds(10)))
        << server->out();
}

}  // namespace

namespace {

// The local port of the newest TCP connection process pid holds to port: the last stream
// it opened. 0 when ss does not say.
int newest_connection_port(const std::string& ss, pid_t pid, int port) {
    const ProcessResult listing =
        run_process({ss, "-tnpH", "state", "established", "dport", "= :" + std::to_string(port)});
    const std::regex entry("\\]:([0-9]+) .*pid=" + std::to_string(pid) + ",fd=([0-9]+)");
    int newest_fd = -1;
    int newest_port = 0;
    for (const std::string& line : lines_of(listing.out)) {
        std::smatch match;
        if (std::regex_search(line, match, entry) && std::stoi(match[2]) > newest_fd) {
            newest_fd = std::stoi(match[2]);
            newest_port = std::stoi(match[1]);
        }
    }
    return newest_port;
}

// One stream's connection is destroyed in the middle of the client's sending phase (ss -K):
// that stream is reported failed on both sides and left out of the sums, in both phases;
// the other two finish, and the run completes.
TEST(ParallelStreams, FailedStreamIsLeftOutAndTheRunGoesOn) {
    const int port = fresh_port();
    const auto server = start_tcp_server(port, {"--time=3", LIGHT_PACE});
    ASSERT_NE(server, nullptr);
    ChildProcess run(client(port, {"--parallel=3", "-b", "8k", "--time=3", LIGHT_PACE, "--json"}));
    ASSERT_TRUE(server->wait_for_output("3 streams ... ", seconds(10))) << server->out();
    const std::string ss = find_program("ss");
    if (ss.empty()) {
        GTEST_SKIP() << "no ss";
    }
    std::this_thread::sleep_for(seconds(1));
    const int stream_port = newest_connection_port(ss, run.pid(), port);
    ASSERT_NE(stream_port, 0) << "ss lists no stream";
    const ProcessResult killed =
        run_process({ss, "-K", "-tH", "sport", "= :" + std::to_string(stream_port)});
    if (killed.exit_status != 0 || killed.out.empty()) {
        GTEST_SKIP() << "ss cannot destroy sockets here: " << killed.err;
    }
    const ProcessResult parallel = run.finish(seconds(30));
    server->wait_for_output("\nDone.\n", seconds(5));
    SCOPED_TRACE(server->out() + server->err() + parallel.err);
    EXPECT_EQ(parallel.exit_status, 0) << parallel.err;
    EXPECT_NE(parallel.err.find("  1 of 3 streams failed in Tx.\n"), std::string::npos)
        << parallel.err;
    const json document = document_of(parallel);
    ASSERT_TRUE(document.is_object()) << parallel.out;
    EXPECT_EQ(document["completed"], true) << parallel.out;
    for (const char* direction : {"tx", "rx"}) {
        SCOPED_TRACE(direction);
        const json& phase = document["results"][0][direction];
        EXPECT_EQ(phase["failed"], false) << phase.dump(1);
        EXPECT_EQ(phase["failed_streams"], 1) << phase.dump(1);
        ASSERT_EQ(phase["streams"].size(), 3U) << phase.dump(1);
        int64_t live_bytes = 0;
        for (const json& stream : phase["streams"]) {
            const bool last = stream["stream"] == 3;
            EXPECT_EQ(stream["failed"], last) << stream.dump();
            if (!last) {
                EXPECT_GT(stream["bytes"].get<int64_t>(), 0) << stream.dump();
                live_bytes += stream["bytes"].get<int64_t>();
            }
        }
        EXPECT_EQ(phase["bytes"].get<int64_t>(), live_bytes);
    }
    EXPECT_TRUE(server->wait_for_output("\nDone.\nTCP server listening.\n", seconds(10)))
        << server->out();
}

}  // namespace
