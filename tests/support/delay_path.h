// Two network namespaces joined by flenko_delay_path: a path of a chosen round-trip time
// and, when asked, rate. Needs root, /dev/net/tun and iproute2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

struct DelayPathShape {
    double rtt_ms = 20.0;
    double rate_mbit = 0.0;   // 0: no rate cap
    double queue_kbytes = 0;  // 0: the program's default
    double queue_ms = 0;      // with a rate: the longest wait in the queue; 0: none
    bool queue_log = false;   // the forwarder reports its queues when it stops
};

// One line of the forwarder's queue log: a direction's queue over 100 ms.
struct QueueBin {
    int direction = 0;   // 0: client to server
    int64_t end_ms = 0;  // since forwarding began
    uint64_t packets = 0;
    uint64_t bytes = 0;
    int64_t waited_us = 0;  // the packets' times in the queue, added up
};

// The queue log in the forwarder's output (DelayPathShape::queue_log).
std::vector<QueueBin> parse_queue_log(const std::string& output);

// A latency probe's segment in the queue log: its request (direction 0) or its echo.
struct ProbeSegment {
    uint32_t sequence = 0;
    int direction = 0;
    int64_t left_ms = 0;  // since forwarding began
    int64_t waited_us = 0;
};

std::vector<ProbeSegment> parse_probe_segments(const std::string& output);

// Path of the flenko_delay_path binary of this build.
std::string delay_path_binary();

// Why flenko_delay_path cannot run here (not root, no /dev/net/tun, no iproute2); empty
// when it can.
std::string delay_path_unavailable();

// A stem no other path of this test process uses, of the form that
// remove_stale_namespaces() knows; append a letter for each namespace.
std::string fresh_delay_namespace_stem();

// The namespace prefix of fresh_delay_namespace_stem().
constexpr const char* DELAY_NAMESPACE_PREFIX = "fkd";

class DelayPath {
   public:
    // Starts the forwarder and waits until it carries packets; failure() tells why when
    // that was not possible. The forwarder also stops when the calling thread ends.
    explicit DelayPath(const DelayPathShape& shape);
    DelayPath(const DelayPath&) = delete;
    DelayPath& operator=(const DelayPath&) = delete;
    // Stops the forwarder, which removes both namespaces.
    ~DelayPath();

    // Empty when the path is up.
    const std::string& failure() const { return failure_; }

    const NetnsHost& client() const { return client_; }
    const NetnsHost& server() const { return server_; }

    // argv as run inside host, at a raised priority as NetnsPair::command() does.
    std::vector<std::string> command(const NetnsHost& host,
                                     const std::vector<std::string>& argv) const;

    // A socket that belongs to host's network stack, usable from any thread.
    Socket open_socket(const NetnsHost& host, int type) const;

    // Stops the forwarder (SIGINT) and returns how it ended, with its closing lines of
    // what each direction carried and dropped.
    ProcessResult stop();

   private:
    std::string set_up(const DelayPathShape& shape);
    std::string ip_;
    std::string nice_;
    std::string failure_;
    NetnsHost client_;
    NetnsHost server_;
    std::optional<ChildProcess> forwarder_;
    std::optional<ProcessResult> ended_;
};
