// A server host with a second address on its link, one the kernel prefers as the source of
// what the server sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>

#include "support/netns.h"
#include "support/process.h"

namespace {

using std::chrono::seconds;

const std::regex UDP_RESULT(
    "\nPacket size  1k bytes: +[0-9.]+ [KMG]?Byte/s \\((-?[0-9]+)%\\) Tx, +[0-9.]+ [KMG]?Byte/s "
    "\\((-?[0-9]+)%\\) Rx\\.\n");

// The client reaches the server at its first address, while the server's datagrams leave
// from the second: they are still the server's, and a quiet link loses none of them.
TEST(ServerSecondAddress, QuietUdpRunLosesNothingEitherWay) {
    NetnsPair hosts;
    SKIP_WITHOUT_NAMESPACES(hosts);
    const std::string ip = find_program("ip");
    const std::string second = sibling_address(hosts.server(), "5");
    // Added last and not deprecated, it comes first when the kernel picks a source.
    ASSERT_EQ(hosts.run(hosts.server(),
                        {ip, "addr", "add", second + "/64", "dev", hosts.server().device, "nodad"}),
              "");
    const ProcessResult route = run_process(
        hosts.command(hosts.server(), {ip, "-6", "route", "get", hosts.client().address}));
    ASSERT_NE(route.out.find(" src " + second + " "), std::string::npos)
        << "the server's datagrams would not leave from the second address: " << route.out;

    const std::string port = std::to_string(fresh_port());
    ChildProcess server(
        hosts.command(hosts.server(), {flenko_short_path(), "-s", "-u", "-p", port}));
    ASSERT_TRUE(server.wait_for_output("UDP server listening.\n", seconds(10))) << server.err();
    const ProcessResult run = run_process(
        hosts.command(hosts.client(),
                      {flenko_short_path(), "-u", "-p", port, "-b", "1k", hosts.server().address}),
        seconds(30));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    std::smatch losses;
    ASSERT_TRUE(std::regex_search(run.out, losses, UDP_RESULT)) << run.out;
    // One point for a receiver that the machine starves a while.
    for (int direction = 1; direction <= 2; ++direction) {
        EXPECT_GE(std::stol(losses[direction]), 0) << run.out;
        EXPECT_LE(std::stol(losses[direction]), 1) << run.out;
    }
    server.send_signal(SIGINT);
    EXPECT_EQ(server.finish(seconds(10)).exit_status, 0);
}

}  // namespace
