/*
 * Runs the forwarder program that joins a client and a server namespace over a path with delay, an
 * optional rate cap and queue bounds, and parses the lines it logs. The constructor stores what
 * set_up returns as failure_: an empty string once the forwarder has printed "ready", else the
 * reason it could not start. command and open_socket act inside either host. stop ends the
 * forwarder only once and keeps its result, so the destructor's call after an explicit one does
 * nothing more.
 */
#include "support/delay_path.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <sstream>

namespace {

using std::chrono::seconds;

// A sanitized build on a slow machine makes two namespaces and runs six ip commands.
constexpr auto READY_LIMIT = seconds(30);
// Bounds the wait for the forwarder to exit after SIGINT, both after a start that failed and in
// stop.
constexpr auto STOP_LIMIT = seconds(20);

// Default stream formatting keeps only significant digits: 2.5 gives "2.5" and 10.0 gives "10".
std::string number_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The records of output's lines that start with word, each read by read from the rest.
template <typename Record, typename Read>
std::vector<Record> parse_log_lines(const std::string& output, const std::string& word, Read read) {
    std::vector<Record> records;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        Record record;
        // A line whose first word differs, or whose remaining fields cannot all be read, is
        // skipped without error.
        if (fields >> first && first == word && read(fields, record)) {
            records.push_back(record);
        }
    }
    return records;
}

}  // namespace

std::vector<QueueBin> parse_queue_log(const std::string& output) {
    return parse_log_lines<QueueBin>(output, "queue", [](std::istream& fields, QueueBin& bin) {
        // The fields must come in this order; a short or malformed line fails the stream and is
        // left out.
        return static_cast<bool>(fields >> bin.direction >> bin.end_ms >> bin.packets >>
                                 bin.bytes >> bin.waited_us);
    });
}

std::vector<ProbeSegment> parse_probe_segments(const std::string& output) {
    return parse_log_lines<ProbeSegment>(
        output, "probe", [](std::istream& fields, ProbeSegment& segment) {
            return static_cast<bool>(fields >> segment.sequence >> segment.direction >>
                                     segment.left_ms >> segment.waited_us);
        });
}

std::string delay_path_binary() {
    return FLENKO_DELAY_PATH_BINARY;
}

std::string fresh_delay_namespace_stem() {
    // The atomic counter gives each call its own number even across threads, and the pid separates
    // processes: the third call in pid 4321 yields the prefix, then "4321x2".
    static std::atomic<int> serial{0};
    return DELAY_NAMESPACE_PREFIX + std::to_string(getpid()) + "x" +
           std::to_string(serial.fetch_add(1));
}

std::string delay_path_unavailable() {
    if (geteuid() != 0) {
        return "network namespaces need root";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun to make TUN devices with";
    }
    if (find_program("ip").empty()) {
        return "network namespaces need ip (iproute2)";
    }
    // Empty means the path can be built; set_up returns any other text as the failure.
    return "";
}

DelayPath::DelayPath(const DelayPathShape& shape) {
    failure_ = set_up(shape);
}

std::string DelayPath::set_up(const DelayPathShape& shape) {
    std::string unavailable = delay_path_unavailable();
    if (!unavailable.empty()) {
        return unavailable;
    }
    ip_ = find_program("ip");
    nice_ = find_program("nice");
    remove_stale_namespaces(ip_, DELAY_NAMESPACE_PREFIX);

    // A test process in another pid namespace may have the same pid and names: on a clash
    // the next serial number is tried.
    std::string error;
    // At most five tries; only an error whose stderr mentions "File exists", a name clash, leads
    // to another, and any other error ends the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string stem = fresh_delay_namespace_stem();
        client_ = {stem + "c", "dp0", "fd00:de1a::1"};
        server_ = {stem + "s", "dp0", "fd00:de1a::2"};
        std::vector<std::string> argv;
        if (!nice_.empty()) {
            // The forwarder carries every packet: it must not starve behind the hosts'
            // programs, which run at this priority too.
            argv = {nice_, "-n", "-10"};
        }
        argv.insert(argv.end(),
                    {delay_path_binary(), "--client", client_.name, "--server", server_.name,
                     "--rtt-ms", number_text(shape.rtt_ms), "--exit-with-parent"});
        // A value of zero or less leaves the option out, so the forwarder uses its own default.
        if (shape.rate_mbit > 0) {
            argv.insert(argv.end(), {"--rate-mbit", number_text(shape.rate_mbit)});
        }
        if (shape.queue_kbytes > 0) {
            argv.insert(argv.end(), {"--queue-kbytes", number_text(shape.queue_kbytes)});
        }
        if (shape.queue_ms > 0) {
            argv.insert(argv.end(), {"--queue-ms", number_text(shape.queue_ms)});
        }
        if (shape.queue_log) {
            argv.emplace_back("--queue-log");
        }
        forwarder_.emplace(argv);
        if (forwarder_->wait_for_output("ready\n", READY_LIMIT)) {
            return "";
        }
        // A forwarder that never printed "ready" is interrupted and reaped before the next try,
        // and its stderr becomes the error.
        forwarder_->send_signal(SIGINT);
        const ProcessResult ended = forwarder_->finish(STOP_LIMIT);
        forwarder_.reset();
        error = "flenko_delay_path did not come up: " + ended.err;
        if (ended.err.find("File exists") == std::string::npos) {
            break;
        }
    }
    return error;
}

DelayPath::~DelayPath() {
    stop();
}

std::vector<std::string> DelayPath::command(const NetnsHost& host,
                                            const std::vector<std::string>& argv) const {
    return command_in(ip_, nice_, host, argv);
}

Socket DelayPath::open_socket(const NetnsHost& host, int type) const {
    return open_socket_in(host.name, type);
}

// ended_ is set only once, so a later call returns the stored result without signalling again;
// with no forwarder it returns a default ProcessResult.
ProcessResult DelayPath::stop() {
    if (forwarder_ && !ended_) {
        forwarder_->send_signal(SIGINT);
        ended_ = forwarder_->finish(STOP_LIMIT);
    }
    return ended_.value_or(ProcessResult{});
}
