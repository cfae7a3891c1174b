// Latency under load (--latency) over loopback: what the client reports, what bounds its
// probes, how servers that know no probes refuse it, and how a server keeps its port while
// probes run.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/plain_server.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A client that learns it cannot run must say so this soon.
constexpr auto REFUSAL_LIMIT = seconds(5);
// The most probes a second, and each one's bytes out and back.
constexpr double MOST_PROBES_A_SECOND = 100;
constexpr int64_t PROBE_ROUND_TRIP_BYTES = 16;
// Both sides' phases are paced, unless a test says otherwise: these tests read what the
// probes report, not a rate, and unpaced phases over loopback would take the cores from the
// tests beside them that measure one.
constexpr const char* LIGHT_PACE = "--rate=100m";

std::vector<std::string> client_argv(bool udp, int port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {flenko_short_path(), udp ? "-u" : "-t", "-p",
                                     std::to_string(port), LIGHT_PACE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.emplace_back("::1");
    return argv;
}

std::unique_ptr<ChildProcess> start_server(int port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {flenko_short_path(), "-s", "-p", std::to_string(port),
                                     LIGHT_PACE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ChildProcess>(argv);
    // Each protocol's server is a thread of its own: either may be listening first.
    for (const char* listening : {"TCP server listening.\n", "UDP server listening.\n"}) {
        if (!server->wait_for_output(listening, seconds(5))) {
            return nullptr;
        }
    }
    return server;
}

// What every set of probes' figures must hold, whatever the path.
void expect_sound_figures(const json& figures, const std::string& where) {
    SCOPED_TRACE(where + ": " + figures.dump());
    ASSERT_TRUE(figures.is_object());
    EXPECT_GT(figures["answered"].get<int64_t>(), 0);
    EXPECT_EQ(figures["answered"].get<int64_t>() + figures["lost"].get<int64_t>(),
              figures["sent"].get<int64_t>());
    const double min = figures["min_ms"];
    const double median = figures["median_ms"];
    const double p90 = figures["p90_ms"];
    const double p99 = figures["p99_ms"];
    const double max = figures["max_ms"];
    EXPECT_GT(min, 0.0);
    EXPECT_LE(min, median);
    EXPECT_LE(median, p90);
    EXPECT_LE(p90, p99);
    EXPECT_LE(p99, max);
    const double mean = figures["trimmed_mean_ms"];
    EXPECT_GE(mean, min);
    EXPECT_LE(mean, max);
    EXPECT_NEAR(figures["rpm"].get<double>(), 60000.0 / mean, 1e-6 * 60000.0 / mean);
}

// A whole run over loopback, TCP and UDP, one stream and several: the result line keeps
// its form with a line of latency after it; the document carries the idle figures and
// each phase's, whose added latency is its median less the idle one.
TEST(Latency, RunReportsIdleAndLoadedFigures) {
    const int port = fresh_port();
    const auto server = start_server(port);
    ASSERT_NE(server, nullptr);
    const struct {
        bool udp;
        const char* parallel;
    } cases[] = {{false, "--parallel=1"}, {false, "--parallel=2"}, {true, "--parallel=1"}};
    for (const auto& run_case : cases) {
        SCOPED_TRACE(std::string(run_case.udp ? "UDP " : "TCP ") + run_case.parallel);
        const ProcessResult text = run_process(
            client_argv(run_case.udp, port, {"-b", "8k", "--latency", run_case.parallel}),
            seconds(60));
        ASSERT_EQ(text.exit_status, 0) << text.out << text.err;
        const std::string figures =
            "median [0-9.]+ ms, min [0-9.]+, p90 [0-9.]+, p99 [0-9.]+, "
            "max [0-9.]+ ms, RPM [0-9]+, [0-9]+/[0-9]+ answered";
        const std::string loaded =
            "median [0-9.]+ ms \\([-+][0-9.]+\\), min [0-9.]+, p90 "
            "[0-9.]+, p99 [0-9.]+, max [0-9.]+ ms, RPM [0-9]+, "
            "[0-9]+/[0-9]+ answered";
        const std::string tcp_rtt = run_case.udp ? "" : ", TCP rtt [0-9.]+ ms";
        const std::string rate =
            run_case.udp ? " +[0-9.]+ [KMG]?Byte/s \\([0-9]+%\\)" : " +[0-9.]+ [KMG]?Byte/s";
        std::string expected = "connection established.\nIdle latency: ";
        expected += figures;
        expected += ".\nPacket size  8k bytes:";
        expected += rate;
        expected += " Tx,";
        expected += rate;
        expected += " Rx.\nLatency Tx: ";
        expected += loaded;
        expected += tcp_rtt;
        expected += "; Rx: ";
        expected += loaded;
        expected += tcp_rtt;
        expected += ".\nDone.\n";
        EXPECT_TRUE(std::regex_search(text.out, std::regex(expected))) << text.out;

        const ProcessResult run = run_process(
            client_argv(run_case.udp, port, {"-b", "8k", "--latency", run_case.parallel, "--json"}),
            seconds(60));
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const json document = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << run.out;
        ASSERT_TRUE(document.contains("latency_idle")) << run.out;
        ASSERT_EQ(document["results"].size(), 1U) << run.out << run.err;
        EXPECT_EQ(document["latency_interval_ms"], 10);
        const json& idle = document["latency_idle"];
        expect_sound_figures(idle, "idle");
        EXPECT_TRUE(idle["added_ms"].is_null());
        // About a second of probes, one every 10 ms.
        EXPECT_LE(idle["sent"].get<int64_t>(), 1.5 * MOST_PROBES_A_SECOND);
        for (const char* direction : {"tx", "rx"}) {
            const json& phase = document["results"][0][direction];
            const json& latency = phase["latency"];
            expect_sound_figures(latency, direction);
            EXPECT_NEAR(latency["added_ms"].get<double>(),
                        latency["median_ms"].get<double>() - idle["median_ms"].get<double>(), 1e-9);
            // At most 100 a second over the phase (1 s), its end and its figures' wait.
            EXPECT_LE(latency["sent"].get<int64_t>(), 3 * MOST_PROBES_A_SECOND);
            EXPECT_EQ(latency["loaded_rtt_ms"].is_null(), run_case.udp);
        }
    }
}

// Repeated passes summarize the latency each phase added: its mean and interval in the
// summary's line and in the document's statistics, over the samples that measured it.
TEST(Latency, RepeatSummarizesTheAddedLatency) {
    const int port = fresh_port();
    const auto server = start_server(port, {"--time=0.3"});
    ASSERT_NE(server, nullptr);
    const std::vector<std::string> options = {"-b", "8k", "--time=0.3", "--repeat=3", "--latency"};
    const ProcessResult text = run_process(client_argv(false, port, options), seconds(60));
    ASSERT_EQ(text.exit_status, 0) << text.err;
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("Packet size  8k bytes Tx:.*, latency added -?[0-9.]+ ms \\(95 % CI "
                             "-?[0-9.]+ - -?[0-9.]+\\)\n")))
        << text.out;

    std::vector<std::string> json_options = options;
    json_options.emplace_back("--json");
    const ProcessResult run = run_process(client_argv(false, port, json_options), seconds(60));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    ASSERT_EQ(document["results"].size(), 1U) << run.out << run.err;
    for (const char* direction : {"tx", "rx"}) {
        const json& repeated = document["results"][0][direction];
        double sum = 0;
        for (const json& sample : repeated["samples"]) {
            sum += sample["latency"]["added_ms"].get<double>();
        }
        const json& added = repeated["statistics"]["added_latency_ms"];
        EXPECT_NEAR(added["mean"].get<double>(), sum / 3, 1e-9) << repeated;
        EXPECT_TRUE(added["ci95"].is_array()) << added;
    }
}

// Probes never carry more than 1 % of a phase's bytes: a TCP phase paced to 100 kbit/s
// moves 12.5 KB a second, which leaves room for fewer than 8 probes a second, not 100.
TEST(Latency, ProbesStayWithinAHundredthOfASlowPhasesBytes) {
    const int port = fresh_port();
    const auto server = start_server(port);
    ASSERT_NE(server, nullptr);
    const ProcessResult run = run_process(
        client_argv(false, port, {"-b", "1k", "--rate=100k", "--time=2", "--latency", "--json"}),
        seconds(60));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    // A document without its result is a failure to show, not to index into.
    ASSERT_EQ(document["results"].size(), 1U) << run.out << run.err;
    const json& tx = document["results"][0]["tx"];
    const int64_t sent = tx["latency"]["sent"];
    EXPECT_GT(sent, 0) << tx.dump();
    EXPECT_LE(sent * PROBE_ROUND_TRIP_BYTES * 100, tx["bytes"].get<int64_t>()) << tx.dump();
}

// A client asked for probes learns at once, in one line and with status 1, that a server
// knows none; with --json the document says why and holds no result.
TEST(Latency, ClientRefusesCleanlyAgainstAServerWithoutProbes) {
    for (const PlainServer::Knows knows :
         {PlainServer::Knows::PLAIN, PlainServer::Knows::SESSIONS}) {
        for (const bool udp : {false, true}) {
            SCOPED_TRACE(std::string(udp ? "UDP" : "TCP") +
                         (knows == PlainServer::Knows::PLAIN ? ", plain" : ", sessions"));
            PlainServer server(knows);
            ASSERT_TRUE(server.listening());
            // A UDP client's control connection goes to the port after -p.
            const int port = udp ? server.port() - 1 : server.port();
            const auto start = steady_clock::now();
            const ProcessResult run =
                run_process(client_argv(udp, port, {"--latency", "--json"}), seconds(20));
            EXPECT_LT(steady_clock::now() - start, REFUSAL_LIMIT);
            EXPECT_EQ(run.exit_status, 1) << run.err;
            EXPECT_NE(run.err.find("The server does not answer latency probes (--latency).\n"),
                      std::string::npos)
                << run.err;
            const json document = json::parse(run.out, nullptr, false);
            ASSERT_TRUE(document.is_object()) << run.out;
            EXPECT_EQ(document["completed"], false);
            EXPECT_EQ(document["results"].size(), 0U);
            EXPECT_EQ(document["ended_early"], "the server does not serve --latency");
        }
    }
}

// While a UDP run with probes holds the server's control port for its probe connection, a
// client that comes meanwhile waits its turn and is served after it.
TEST(Latency, UdpServerServesAClientThatCameDuringAProbedRun) {
    const int port = fresh_port();
    // The second client waits the first's phases out, within its idle limit (3 s).
    const auto server = start_server(port, {"--time=0.5"});
    ASSERT_NE(server, nullptr);
    ChildProcess first(client_argv(true, port, {"-b", "8k", "--latency", "--time=0.5"}));
    ASSERT_TRUE(first.wait_for_output("Idle latency: ", seconds(20))) << first.out();
    const ProcessResult second =
        run_process(client_argv(true, port, {"-b", "8k", "--latency", "--time=0.5"}), seconds(60));
    const ProcessResult first_ended = first.finish(seconds(60));
    EXPECT_EQ(first_ended.exit_status, 0) << first_ended.out << first_ended.err;
    EXPECT_EQ(second.exit_status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Latency Tx: "), std::string::npos) << second.out;
    EXPECT_TRUE(
        server->wait_for_output("Done.\nUDP server listening.\nUDP connection "
                                "established ... 1 stream and latency probes ... ",
                                seconds(10)))
        << server->out();
}

}  // namespace
