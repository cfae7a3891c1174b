// --max-session ends the whole connection at its limit, whatever phase it falls in: the
// client learns at once, and reports the phase that was cut as failed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/tcp_transcript.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A cut that goes unseen shows only now and then (a client blocked in a full send buffer).
constexpr int LOOPS = 4;
// From the server's line at the limit to the client's exit.
constexpr auto CLIENT_GRACE = milliseconds(2500);
// From the limit to the close a silent peer sees.
constexpr auto PEER_GRACE = seconds(2);

enum class Cut { CLIENT_SENDING, CLIENT_RECEIVING, WAITING_FOR_A_RECORD };

struct LimitCase {
    const char* name;
    const char* protocol;  // "-t" or "-u"
    Cut cut;
    // Between two hosts over a 10 Mbit/s link, else over loopback.
    bool across;
    int limit;        // --max-session
    int server_time;  // the server's --time
    int client_time;  // the client's --time
    const char* block;
    const char* label;  // the block as a result line names it
};

void PrintTo(const LimitCase& limit, std::ostream* out) {
    *out << limit.name;
}

// One printed rate: " <number> <unit>/s".
const std::string RATE = " [0-9]+(\\.[0-9]+)? [KMG]?Byte/s";

// The result line with " (failed)" where the cut phase's rate would be; a receiving phase
// follows a sending phase that ran whole.
std::regex cut_result(const LimitCase& limit) {
    std::string pattern = std::string("\nPacket size ") + limit.label + " bytes: ";
    if (limit.cut == Cut::CLIENT_RECEIVING) {
        pattern += RATE + "( \\(-?[0-9]+%\\))? Tx, ";
    }
    return std::regex(pattern + " \\(failed\\)");
}

class MaxSessionEnd : public ::testing::TestWithParam<LimitCase> {};

// Every connection in turn reaches the limit in the same kind of phase: the phase in
// progress then is longer than what the session has left.
TEST_P(MaxSessionEnd, EndsTheWholeConnectionAtTheLimit) {
    const LimitCase& limit = GetParam();
    std::optional<NetnsPair> hosts;
    if (limit.across) {
        hosts.emplace();
        if (!hosts->failure().empty()) {
            GTEST_SKIP() << "no namespaces: " << hosts->failure();
        }
    }
    const auto where = [&](bool server_side, const std::vector<std::string>& argv) {
        return hosts ? hosts->command(server_side ? hosts->server() : hosts->client(), argv) : argv;
    };
    const bool tcp = limit.protocol[1] == 't';
    const std::string name = tcp ? "TCP" : "UDP";
    const int port = fresh_port();
    ChildProcess server(
        where(true, {flenko_short_path(), "-s", limit.protocol, "-p", std::to_string(port),
                     "--max-session=" + std::to_string(limit.limit),
                     "--time=" + std::to_string(limit.server_time)}));
    const std::string listening = name + " server listening.\n";
    const std::string ending = "--max-session: the " + name + " session of ";
    const std::string server_address = hosts ? hosts->server().address : "::1";

    for (int loop = 0; loop < LOOPS; ++loop) {
        SCOPED_TRACE("connection " + std::to_string(loop + 1));
        // Served from its start: one that waits to be accepted would reach the limit late.
        ASSERT_TRUE(wait_for_count(server, listening, static_cast<size_t>(loop) + 1, seconds(10)))
            << server.out() << server.err();
        if (limit.cut == Cut::WAITING_FOR_A_RECORD) {
            const Socket peer = connect_to(server_address, tcp ? port : port + 1);
            ASSERT_TRUE(peer.is_open());
            const auto connected = steady_clock::now();
            EXPECT_TRUE(drain_until_closed(peer.fd(), (limit.limit + 10) * 1000))
                << "still open after the limit";
            const auto lasted = steady_clock::now() - connected;
            EXPECT_GE(lasted, seconds(limit.limit) - milliseconds(100));
            EXPECT_LT(lasted, seconds(limit.limit) + PEER_GRACE);
            EXPECT_TRUE(wait_for_count(server, ending, static_cast<size_t>(loop) + 1, seconds(10),
                                       Stream::ERR))
                << server.err();
            continue;
        }
        ChildProcess client(where(
            false, {flenko_short_path(), limit.protocol, "-p", std::to_string(port), "-b",
                    limit.block, "--time=" + std::to_string(limit.client_time), server_address}));
        ASSERT_TRUE(wait_for_count(server, ending, static_cast<size_t>(loop) + 1,
                                   seconds(limit.limit + 20), Stream::ERR))
            << server.err();
        const auto cut = steady_clock::now();
        const ProcessResult run = client.finish(seconds(30));
        const auto lasted = std::chrono::duration_cast<milliseconds>(steady_clock::now() - cut);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_LT(lasted, CLIENT_GRACE)
            << "the client ran on " << lasted.count() << " ms after the limit:\n"
            << run.out << run.err;
        EXPECT_TRUE(std::regex_search(run.out, cut_result(limit))) << run.out << run.err;
    }
    server.send_signal(SIGINT);
    EXPECT_EQ(server.finish(seconds(10)).exit_status, 0);
}

// TCP sending runs over loopback, where the client outpaces the server and fills its window:
// the state in which a cut client stayed blocked. The rest run between two hosts over the
// paced link, where the record that starts the server's phase waits behind queued data: the
// server starts sending a little after a whole second, and its phase, cut to the whole
// seconds the session has left, reaches clearly past the limit.
INSTANTIATE_TEST_SUITE_P(
    Phases, MaxSessionEnd,
    ::testing::Values(
        LimitCase{"TcpClientSending", "-t", Cut::CLIENT_SENDING, false, 1, 4, 4, "32k", "32k"},
        LimitCase{"TcpClientReceiving", "-t", Cut::CLIENT_RECEIVING, true, 2, 4, 1, "1k", " 1k"},
        LimitCase{"UdpClientSending", "-u", Cut::CLIENT_SENDING, true, 1, 4, 4, "1k", " 1k"},
        LimitCase{"UdpClientReceiving", "-u", Cut::CLIENT_RECEIVING, true, 2, 4, 1, "1k", " 1k"},
        LimitCase{"TcpWaitingForARecord", "-t", Cut::WAITING_FOR_A_RECORD, false, 1, 1, 1, "1k",
                  " 1k"},
        LimitCase{"UdpWaitingForARecord", "-u", Cut::WAITING_FOR_A_RECORD, false, 1, 1, 1, "1k",
                  " 1k"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
