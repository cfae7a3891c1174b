// --rate on a busy machine: a paced UDP phase still measures the rate asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

constexpr double RATE_BITS = 20e6;
constexpr double RATE_TOLERANCE = 0.01;

// Keeps every core busy at normal priority for as long as it lives, with per_core spinners
// on each.
class BusyCores {
   public:
    explicit BusyCores(unsigned per_core = 1) {
        const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores * per_core; ++i) {
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    ~BusyCores() { stop(); }

    void stop() {
        stop_.store(true);
        for (std::thread& spinner : spinners_) {
            if (spinner.joinable()) {
                spinner.join();
            }
        }
    }

   private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

// Passes over the one block size; each of the server's phases is a chance for a late record.
constexpr int PASSES = 3;

// The rate a phase's receiver measured, taking the datagrams it lost by their sequence
// numbers as offered: a receiver that stalls on a busy machine loses datagrams its sender
// paced correctly.
double offered_bits_per_second(const json& phase) {
    const auto arrived = phase["datagrams"].get<double>();
    return phase["bytes_per_second"].get<double>() * 8 *
           (arrived + phase["lost_by_sequence"].get<double>()) / arrived;
}

// The one block size's result of a client run that ended well with --json.
void read_one_result(const ProcessResult& client, json& result) {
    ASSERT_EQ(client.exit_status, 0) << client.err;
    const json document = json::parse(client.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << client.out;
    ASSERT_EQ(document["results"].size(), 1U) << client.out;
    result = document["results"][0];
}

// The server sends 1 KiB datagrams paced to 20 Mbit/s over a link that carries five times
// that, while the test's own threads keep every core busy; the benchmark's processes run at
// a raised priority. What is left to get wrong is the span the rate is taken over.
TEST(PacedRateUnderLoad, UdpReceiverMeasuresTheRateAskedFor) {
    NetnsPair hosts;
    SKIP_WITHOUT_NAMESPACES(hosts);
    ASSERT_EQ(hosts.cap_link("100mbit"), "");
    const std::string port = std::to_string(fresh_port());
    const std::string rate = "--rate=20M";
    ChildProcess server(hosts.command(
        hosts.server(), {flenko_short_path(), "-s", "-u", "-p", port, "--time=2", rate}));
    ASSERT_TRUE(server.wait_for_output("UDP server listening.\n", seconds(10))) << server.err();

    BusyCores load;
    // The client's own phases are not the ones measured here: short ones will do.
    const ProcessResult client = run_process(
        hosts.command(hosts.client(),
                      {flenko_short_path(), "-u", "-b", "1k", "-p", port, "--time=1", rate,
                       "--repeat=" + std::to_string(PASSES), "--json", hosts.server().address}),
        seconds(60));
    load.stop();

    json result;
    ASSERT_NO_FATAL_FAILURE(read_one_result(client, result));
    const json& samples = result["rx"]["samples"];
    ASSERT_EQ(samples.size(), static_cast<size_t>(PASSES)) << client.out;
    for (const json& phase : samples) {
        ASSERT_TRUE(phase.is_object() && phase["bytes_per_second"].is_number() &&
                    phase["datagrams"].is_number() && phase["lost_by_sequence"].is_number())
            << phase.dump(1);
        ASSERT_GT(phase["datagrams"].get<double>(), 0) << phase.dump(1);
        const double bits = offered_bits_per_second(phase);
        EXPECT_NEAR(bits / RATE_BITS, 1.0, RATE_TOLERANCE)
            << bits << " bit/s over " << phase["seconds"] << " s, " << phase["datagrams"]
            << " datagrams, " << phase["lost_by_sequence"] << " lost by sequence";
    }

    server.send_signal(SIGINT);
    EXPECT_EQ(server.finish(seconds(10)).exit_status, 0);
}

// The server's sending phase of a run, from its JSON Lines.
void read_sending_line(const ProcessResult& served, json& line) {
    for (const std::string& text : lines_of(served.out)) {
        const json parsed = json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed["direction"] == "tx") {
            line = parsed;
            return;
        }
    }
    FAIL() << "no sending phase in the server's log:\n" << served.out;
}

// A paced TCP sender at normal priority on a host with four times more runnable threads
// than cores: its wake-ups come milliseconds late, many blocks' time at 20 Mbit/s of 1 KiB.
// The blocks whose turns a late wake-up passed go at once, those owed at the deadline too,
// so the sender sends what its schedule earned in the phase; a pacer that let lateness add
// up reached a tenth of it. That is checked against the sender's own count and the
// receiver's, not the receiver's rate: the receiver times until the last block arrives,
// and how late the sender ran at the end (up to tens of milliseconds, on a machine whose
// other work adds to the test's) is a true part of that time, not the pacer's to make up.
TEST(PacedRateUnderLoad, TcpSenderWokenLateKeepsItsRate) {
    const std::string port = std::to_string(fresh_port());
    const std::string rate = "--rate=20M";
    constexpr double PHASE_SECONDS = 2;
    constexpr int BLOCK = 1024;
    ChildProcess server({flenko_short_path(), "-s", "-t", "-p", port, "--time=2", rate, "--json"});
    ASSERT_TRUE(server.wait_for_error("TCP server listening.", seconds(10))) << server.err();

    BusyCores load(4);
    const ProcessResult client = run_process(
        {flenko_short_path(), "-t", "-b", "1k", "-p", port, "--time=1", rate, "--json", "::1"},
        seconds(60));
    load.stop();

    json result;
    ASSERT_NO_FATAL_FAILURE(read_one_result(client, result));
    ASSERT_TRUE(server.wait_for_output("\"direction\":\"tx\"", seconds(10))) << server.out();
    server.send_signal(SIGINT);
    const ProcessResult served = server.finish(seconds(10));
    EXPECT_EQ(served.exit_status, 0);
    json sent;
    ASSERT_NO_FATAL_FAILURE(read_sending_line(served, sent));

    const json& received = result["rx"];
    ASSERT_TRUE(received["bytes"].is_number() && sent["bytes"].is_number())
        << received.dump(1) << sent.dump(1);
    const double earned = RATE_BITS / 8 * PHASE_SECONDS;
    EXPECT_NEAR(sent["bytes"].get<double>() / earned, 1.0, RATE_TOLERANCE)
        << sent.dump(1) << "\nreceiver: " << received.dump(1);
    // The receiver counts the end marker, a block of its own, beside the phase's blocks.
    EXPECT_EQ(received["bytes"].get<int64_t>(), sent["bytes"].get<int64_t>() + BLOCK);
    const double receiver_bits = received["bytes_per_second"].get<double>() * 8;
    EXPECT_LE(receiver_bits / RATE_BITS, 1.0 + RATE_TOLERANCE) << received.dump(1);
    RecordProperty("receiver_rate_share", std::to_string(receiver_bits / RATE_BITS));
}

}  // namespace
