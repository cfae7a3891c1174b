// flenko_delay_path: two network namespaces joined through this process by a TUN device in
// each, every packet held for half the round-trip time and, when asked, paced at a rate.
// The kernel here has no qdisc that delays, so this stands in for one in tests and
// benchmarks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/delay_line.h"

namespace {

using Clock = DelayLine::Clock;
using std::chrono::nanoseconds;

// Both ends name their TUN device dp0; each device lives in its own namespace, so the names do not
// clash.
constexpr const char* DEVICE = "dp0";
// Both ends share one /64 on dp0, so each reaches the other directly with no route added; the
// probe sends to SERVER_ADDRESS.
constexpr const char* CLIENT_ADDRESS = "fd00:de1a::1";
constexpr const char* SERVER_ADDRESS = "fd00:de1a::2";
// Without a rate nothing queues beyond the delay itself: room for over a gigabit a second
// at a few hundred milliseconds.
constexpr size_t QUEUE_WITHOUT_RATE = size_t{32} << 20;
// A rate's queue holds at least this many full-sized packets, however short the delay.
constexpr size_t QUEUE_FLOOR = size_t{100} * 1500;
// The client probe is resent every 100 ms until an echo comes back; if none arrives within
// PROBE_LIMIT, forward() returns false and the process exits with 1.
constexpr auto PROBE_EVERY = std::chrono::milliseconds(100);
constexpr auto PROBE_LIMIT = std::chrono::seconds(10);
// Above ordinary threads, below the kernel's own real-time threads.
constexpr int REALTIME_PRIORITY = 10;

// Printed to standard error, with exit status 2, whenever parse() rejects the command line.
const char USAGE[] =
    "usage: flenko_delay_path --client NS --server NS --rtt-ms MS [--rate-mbit MBIT]\n"
    "                         [--queue-kbytes KIB] [--queue-ms MS] [--queue-log]\n"
    "                         [--exit-with-parent]\n"
    "Makes namespaces NS (client end fd00:de1a::1, server end fd00:de1a::2, /64 on dp0),\n"
    "prints 'ready' once a probe has crossed both ways, forwards until SIGINT or SIGTERM,\n"
    "then prints what each direction carried and removes both namespaces.\n"
    "  --rtt-ms        round-trip time added; each direction holds packets half of it\n"
    "  --rate-mbit     rate cap of each direction, in 10^6 bit/s (default: none)\n"
    "  --queue-kbytes  KiB a direction holds, packets in their delay included, beyond which\n"
    "                  arrivals are dropped (default: twice rate times RTT, or 32 MiB)\n"
    "  --queue-ms      with a rate: the longest a packet may wait in the queue beyond its\n"
    "                  delay; an arrival that would wait longer is dropped\n"
    "  --queue-log     at the end, a line per direction and 100 ms of forwarding:\n"
    "                  'queue DIRECTION END_MS PACKETS BYTES WAITED_US', DIRECTION 0 from\n"
    "                  the client, WAITED_US the packets' times in the queue added up;\n"
    "                  and a line per latency probe's segment, request or echo:\n"
    "                  'probe SEQUENCE DIRECTION LEFT_MS WAITED_US'\n"
    "  --exit-with-parent  stop as on SIGTERM when the parent process ends\n";

// Set only by note_signal. SIGINT and SIGTERM stay blocked except inside ppoll, so the handler
// runs only there; ppoll then returns EINTR and the loop sees the flag on its next test.
volatile sig_atomic_t stop_signal = 0;

void note_signal(int signal) {
    stop_signal = signal;
}

// Owns one descriptor and closes it on destruction; -1 means none. Move assignment swaps, so a
// descriptor held before goes to the source object and closes when that object is destroyed.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

   private:
    int fd_ = -1;
};

struct Options {
    std::string client;
    std::string server;
    // Starts at -1 so that parse() can tell --rtt-ms was never given. Zero in the fields below
    // means unset.
    double rtt_ms = -1.0;
    double rate_mbit = 0.0;
    double queue_kbytes = 0.0;
    double queue_ms = 0.0;
    bool queue_log = false;
    bool exit_with_parent = false;
};

// Accepts only text that strtod consumes fully, with no range error, giving a value in [0, 1e9).
// For example, "20" gives 20, while "20ms", "" and "-1" fail.
bool parse_number(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && value >= 0.0 && value < 1e9;
}

// The two value-less flags are matched first; every other flag takes the next argument, so a flag
// left last with no value fails. An unknown flag, a bad number, or zero for the rate or either
// queue option fails the whole parse. A repeated flag keeps its last value.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--exit-with-parent") {
            options.exit_with_parent = true;
            continue;
        }
        if (flag == "--queue-log") {
            options.queue_log = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        double number = 0.0;
        if (flag == "--client") {
            options.client = value;
        } else if (flag == "--server") {
            options.server = value;
        } else if (flag == "--rtt-ms" && parse_number(value, number)) {
            options.rtt_ms = number;
        } else if (flag == "--rate-mbit" && parse_number(value, number) && number > 0.0) {
            options.rate_mbit = number;
        } else if (flag == "--queue-kbytes" && parse_number(value, number) && number > 0.0) {
            options.queue_kbytes = number;
        } else if (flag == "--queue-ms" && parse_number(value, number) && number > 0.0) {
            options.queue_ms = number;
        } else {
            return std::nullopt;
        }
    }
    // Both namespaces must be named and must differ, and an RTT must be given (zero is allowed).
    // --queue-ms is accepted only together with a rate.
    if (options.client.empty() || options.server.empty() || options.client == options.server ||
        options.rtt_ms < 0.0 || (options.queue_ms > 0.0 && options.rate_mbit == 0.0)) {
        return std::nullopt;
    }
    return options;
}

// Stop signals are blocked during set-up, so they wait here as pending rather than running
// note_signal; main polls this between ends so it can stop early.
bool signal_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// Only these fixed paths are tried, not PATH; the result is empty when none is executable.
std::string find_ip() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Runs argv to its end with the signals this process blocks open again, its output sent to
// standard error so that standard output carries only this program's lines.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes this process's standard error.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // With an empty mask, the child does not inherit the blocked SIGINT and SIGTERM.
    posix_spawnattr_setsigmask(&attributes, &none);
    // ip runs at the ordinary priority, whatever the forwarder's.
    const sched_param ordinary{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &ordinary);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSCHEDULER);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    int status = 0;
    if (failed == 0) {
        // Waits again when a signal interrupts the wait, so the child is always reaped.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A spawn failure, a death by signal or a nonzero exit each print the full command and return
    // false. status is read only when the spawn succeeded, because failed is tested first.
    if (failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string text;
        for (const std::string& argument : argv) {
            text += argument + " ";
        }
        fprintf(stderr, "flenko_delay_path: %sfailed\n", text.c_str());
        return false;
    }
    return true;
}

// The namespaces this process made, removed again however it ends.
class Namespaces {
   public:
    // The destructor deletes, in creation order, every namespace that add() recorded. A namespace
    // whose add failed is never recorded, so it is never deleted.
    explicit Namespaces(std::string ip) : ip_(std::move(ip)) {}
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;
    ~Namespaces() {
        for (const std::string& name : made_) {
            run({ip_, "netns", "del", name});
        }
    }
    bool add(const std::string& name) {
        if (!run({ip_, "netns", "add", name})) {
            return false;
        }
        made_.push_back(name);
        return true;
    }

   private:
    std::string ip_;
    std::vector<std::string> made_;
};

// Calls make with this thread moved into namespace name, then moves it back, so that the
// devices and sockets made belong there.
template <typename Make>
bool in_namespace(const std::string& name, Make make) {
    // The current namespace is opened first so that the thread has a way back. If either open or
    // the entry fails, make never runs.
    const Fd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    const Fd there(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (home.get() < 0 || there.get() < 0 || setns(there.get(), CLONE_NEWNET) != 0) {
        perror(("flenko_delay_path: entering namespace " + name).c_str());
        return false;
    }
    const bool made = make();
    // The thread returns home even when make failed. Failing to return reports false even when
    // make succeeded.
    if (setns(home.get(), CLONE_NEWNET) != 0) {
        perror("flenko_delay_path: leaving a namespace");
        return false;
    }
    return made;
}

// Creates dp0 in the calling thread's namespace, so it must run inside in_namespace. IFF_NO_PI
// makes reads and writes carry bare IP packets. Non-blocking mode lets take_arrivals end a batch
// on EAGAIN.
Fd open_tun() {
    Fd tun(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (tun.get() < 0) {
        perror("flenko_delay_path: /dev/net/tun");
        return tun;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(request.ifr_name, DEVICE, IFNAMSIZ - 1);
    if (ioctl(tun.get(), TUNSETIFF, &request) != 0) {
        perror("flenko_delay_path: TUNSETIFF");
        return Fd();
    }
    return tun;
}

// Bound to the unspecified address and port 0, so the kernel picks the port; bound_port reads it
// back for the server end.
Fd open_probe_socket() {
    Fd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (probe.get() < 0 || bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        perror("flenko_delay_path: probe socket");
        return Fd();
    }
    return probe;
}

// One end: its namespace, TUN device and probe socket.
struct End {
    std::string name;
    const char* address;
    Fd tun;
    Fd probe;
};

// The device and socket must be made inside the namespace. ip then raises lo, sets dp0's MTU and
// brings it up, and adds the address with nodad, which skips duplicate address detection so the
// address is usable at once.
bool set_up_end(const std::string& ip, End& end) {
    if (!in_namespace(end.name, [&] {
            end.tun = open_tun();
            end.probe = open_probe_socket();
            return end.tun.get() >= 0 && end.probe.get() >= 0;
        })) {
        return false;
    }
    const std::string prefix = std::string(end.address) + "/64";
    return run({ip, "-n", end.name, "link", "set", "dev", "lo", "up"}) &&
           run({ip, "-n", end.name, "link", "set", "dev", DEVICE, "mtu", "1500", "up"}) &&
           run({ip, "-n", end.name, "addr", "add", prefix, "dev", DEVICE, "nodad"});
}

// What each direction's queue held over one stretch of forwarding.
struct QueueBin {
    // direction is 0 for client to server; end_ms is measured from the start of forwarding.
    int direction;
    int64_t end_ms;
    DelayLine::QueueTally tally;
};

// A latency probe's segment, its request or its echo, and its time in the queue.
struct ProbeSegment {
    uint32_t sequence;
    int direction;
    int64_t left_ms;  // since forwarding began
    int64_t waited_us;
};

// A latency probe's record is the only 8-byte TCP payload that says 21 first; its
// sequence number follows. Empty for any other packet.
std::optional<uint32_t> probe_sequence(std::span<const uint8_t> packet) {
    constexpr size_t IPV6_HEADER = 40;
    constexpr size_t PROBE_RECORD = 8;
    constexpr uint8_t TCP = 6;
    constexpr uint8_t PROBE_COMMAND = 21;
    if (packet.size() < IPV6_HEADER + 20 || (packet[0] >> 4) != 6 || packet[6] != TCP) {
        return std::nullopt;
    }
    const size_t payload = IPV6_HEADER + static_cast<size_t>(packet[IPV6_HEADER + 12] >> 4) * 4;
    if (packet.size() != payload + PROBE_RECORD || packet[payload] != 0 ||
        packet[payload + 1] != 0 || packet[payload + 2] != 0 ||
        packet[payload + 3] != PROBE_COMMAND) {
        return std::nullopt;
    }
    return (uint32_t{packet[payload + 4]} << 24) | (uint32_t{packet[payload + 5]} << 16) |
           (uint32_t{packet[payload + 6]} << 8) | uint32_t{packet[payload + 7]};
}

// What the queue log gathers while forwarding, when asked for.
struct QueueLog {
    // Set by forward() to the moment forwarding began; bin ends and probe left_ms are both
    // measured from it.
    Clock::time_point started;
    std::vector<QueueBin> bins;
    std::vector<ProbeSegment> probe_segments;
};
constexpr auto QUEUE_BIN = std::chrono::milliseconds(100);

// from and to are TUN descriptors: packets read from one end's dp0 are written to the other end's.
// lost_on_write counts short or failed writes, and it is added to the line's drops in the final
// report.
struct Direction {
    const char* name;
    DelayLine line;
    int from;
    int to;
    int index;  // 0: from the client
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t lost_on_write = 0;
};

// Takes what has arrived, a bounded batch so that the other direction is not starved.
bool take_arrivals(Direction& direction) {
    // A single static buffer serves both directions, since only one thread forwards. It is one
    // byte larger than MAX_PACKET, so a packet longer than MAX_PACKET reads as MAX_PACKET+1 bytes
    // rather than exactly fitting.
    static uint8_t packet[DelayLine::MAX_PACKET + 1];
    // Reads at most 64 packets per call; EAGAIN ends the batch early, and any other read error
    // stops forwarding.
    for (int i = 0; i < 64; ++i) {
        const ssize_t length = read(direction.from, packet, sizeof packet);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return true;
            }
            perror("flenko_delay_path: reading a TUN device");
            return false;
        }
        direction.line.push(Clock::now(), {packet, static_cast<size_t>(length)});
    }
    return true;
}

// Sends every packet whose departure time has passed, front first. A probe segment is recognised
// only when a log exists; its wait is now minus front_due(), clamped at zero.
void send_due(Direction& direction, Clock::time_point now, QueueLog* log) {
    while (!direction.line.empty() && direction.line.next_departure() <= now) {
        const std::span<const uint8_t> packet = direction.line.front();
        const std::optional<uint32_t> sequence =
            log != nullptr ? probe_sequence(packet) : std::nullopt;
        if (sequence) {
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                now - direction.line.front_due());
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - log->started);
            log->probe_segments.push_back(
                {*sequence, direction.index, left.count(), std::max<int64_t>(waited.count(), 0)});
        }
        // A short or failed write is only counted. The packet is popped either way, so a device
        // that refuses a write does not stall the queue.
        if (write(direction.to, packet.data(), packet.size()) ==
            static_cast<ssize_t>(packet.size())) {
            ++direction.packets;
            direction.bytes += packet.size();
        } else {
            ++direction.lost_on_write;
        }
        direction.line.pop(now);
    }
}

// A datagram from the client end to the server end and back proves the path both ways.
class Probe {
   public:
    // The client sends "probe" to the server's port; the server echoes each datagram it receives
    // back to its sender. The path counts as answered as soon as the client receives anything.
    // Both sockets are non-blocking, so each receive returns at once.
    Probe(int client, int server) : client_(client), server_(server) {}

    bool answered() const { return answered_; }
    Clock::time_point next_send() const { return next_send_; }
    // The sockets to wait on, or -1 (which poll skips) once answered.
    int client() const { return answered_ ? -1 : client_; }
    int server() const { return answered_ ? -1 : server_; }

    void step(Clock::time_point now, uint16_t server_port) {
        char text[16];
        sockaddr_in6 peer{};
        socklen_t size = sizeof peer;
        const ssize_t got =
            recvfrom(server_, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&peer), &size);
        if (got > 0) {
            sendto(server_, text, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer),
                   size);
        }
        // Set from this single receive. forward() stops calling step once it is true, so it never
        // falls back to false.
        answered_ = recv(client_, text, sizeof text, 0) > 0;
        if (!answered_ && now >= next_send_) {
            sockaddr_in6 server{};
            server.sin6_family = AF_INET6;
            server.sin6_port = htons(server_port);
            inet_pton(AF_INET6, SERVER_ADDRESS, &server.sin6_addr);
            sendto(client_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
            next_send_ = now + PROBE_EVERY;
        }
    }

   private:
    int client_;
    int server_;
    bool answered_ = false;
    Clock::time_point next_send_{};
};

// Returns the port the kernel chose for the server's probe socket, which is where the client's
// probes are sent.
uint16_t bound_port(int socket) {
    sockaddr_in6 address{};
    socklen_t size = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin6_port);
}

// Forwards until a stop signal; false when the path failed.
bool forward(Direction (&directions)[2], Probe& probe, uint16_t probe_port, QueueLog* log) {
    // ppoll uses this empty mask, so stop signals are open only while it waits.
    sigset_t open_signals;
    sigemptyset(&open_signals);
    const Clock::time_point started = Clock::now();
    const Clock::time_point give_up = started + PROBE_LIMIT;
    // Bins lie at fixed 100 ms steps from the start. Each pass closes at most one bin, so after a
    // stall the following passes catch up one bin at a time, each with its own end_ms.
    Clock::time_point bin_end = started + QUEUE_BIN;
    if (log != nullptr) {
        log->started = started;
    }
    while (stop_signal == 0) {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wake;
        if (log != nullptr) {
            if (now >= bin_end) {
                const auto end_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(bin_end - started);
                for (int i = 0; i < 2; ++i) {
                    log->bins.push_back({i, end_ms.count(), directions[i].line.take_tally()});
                }
                bin_end += QUEUE_BIN;
            }
            wake = bin_end;
        }
        // wake becomes the earliest of the bin end, each direction's next departure and the next
        // probe send. With none of these, ppoll waits with no timeout until a packet or a signal
        // arrives.
        for (const Direction& direction : directions) {
            if (!direction.line.empty() && (!wake || direction.line.next_departure() < *wake)) {
                wake = direction.line.next_departure();
            }
        }
        if (!probe.answered() && (!wake || probe.next_send() < *wake)) {
            wake = probe.next_send();
        }
        timespec timeout{};
        // A wake time already past leaves a zero timeout, so ppoll only polls. For example, a wake
        // 2.5 ms ahead gives {0, 2500000}.
        if (wake && *wake > now) {
            const auto left = std::chrono::duration_cast<nanoseconds>(*wake - now).count();
            timeout = {static_cast<time_t>(left / 1'000'000'000), left % 1'000'000'000};
        }
        // Once the probe is answered, its two slots hold -1, which poll skips.
        pollfd fds[4] = {{directions[0].from, POLLIN, 0},
                         {directions[1].from, POLLIN, 0},
                         {probe.client(), POLLIN, 0},
                         {probe.server(), POLLIN, 0}};
        // EINTR means a signal arrived; it is not treated as an error, and the loop test then sees
        // stop_signal.
        if (ppoll(fds, 4, wake ? &timeout : nullptr, &open_signals) < 0 && errno != EINTR) {
            perror("flenko_delay_path: ppoll");
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // An error, hang-up or invalid descriptor on either TUN device ends forwarding as a
            // failure.
            if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                fprintf(stderr, "flenko_delay_path: a TUN device failed\n");
                return false;
            }
            if ((fds[i].revents & POLLIN) != 0 && !take_arrivals(directions[i])) {
                return false;
            }
        }
        // The time is read again after the wait, so departures are judged against the current
        // moment.
        now = Clock::now();
        for (Direction& direction : directions) {
            send_due(direction, now, log);
        }
        if (!probe.answered()) {
            probe.step(now, probe_port);
            // "ready" is printed once, when the first echo arrives, and flushed at once so a
            // reader of standard output sees it without delay.
            if (probe.answered()) {
                printf("ready\n");
                fflush(stdout);
            } else if (now > give_up) {
                fprintf(stderr, "flenko_delay_path: no probe crossed the path both ways\n");
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> parsed = parse(argc, argv);
    if (!parsed) {
        fputs(USAGE, stderr);
        return 2;
    }
    const Options& options = *parsed;

    // Stop signals wait until the loop can take them, so that set-up never leaves a
    // namespace behind; a closed standard output must not kill the process either.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The signals are blocked before their handlers are installed, so neither can interrupt
    // set-up.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to a closed standard output fails instead of killing the
    // process, and the namespaces are still removed.
    signal(SIGPIPE, SIG_IGN);
    if (options.exit_with_parent) {
        const pid_t parent = getppid();
        // SIGTERM arrives when the parent ends. Checking getppid afterwards covers a parent that
        // ended before prctl ran; the process then returns before making any namespace.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            return 1;
        }
    }
    // Serialization gaps are tens of microseconds; the default slack would blur them.
    prctl(PR_SET_TIMERSLACK, 1000UL);

    const std::string ip = find_ip();
    if (ip.empty()) {
        fprintf(stderr, "flenko_delay_path: ip (iproute2) is not installed\n");
        return 1;
    }
    // rtt 20 ms gives 20·1e6/2 = 10,000,000 ns each way. --rate-mbit 100 gives a rate of 1e8;
    // --queue-ms is converted to nanoseconds.
    const nanoseconds one_way(static_cast<int64_t>(options.rtt_ms * 1e6 / 2));
    const auto rate = static_cast<int64_t>(options.rate_mbit * 1e6);
    const nanoseconds queue_limit(static_cast<int64_t>(options.queue_ms * 1e6));
    // Worked example: rate 100 Mbit/s, rtt 20 ms and no queue-ms give held_ms = max(20, 10) = 20,
    // so 1e8/8 · 0.02 · 2 = 500,000 bytes, above the 150,000-byte floor. A queue-ms of 50 gives
    // held_ms = 60 and 1.5 MB. --queue-kbytes 64 gives 65,536 bytes.
    size_t queue = QUEUE_WITHOUT_RATE;
    if (options.queue_kbytes > 0.0) {
        queue = static_cast<size_t>(options.queue_kbytes * 1024);
    } else if (rate > 0) {
        // A limit in time leaves the bytes room for it and for those in their delay.
        const double held_ms = std::max(options.rtt_ms, options.rtt_ms / 2 + options.queue_ms);
        queue = std::max(QUEUE_FLOOR,
                         static_cast<size_t>(static_cast<double>(rate) / 8 * held_ms / 1e3 * 2));
    }

    // Declared before the ends, so it is destroyed after them: TUN devices and probe sockets close
    // before their namespaces are deleted, on every return from main.
    Namespaces namespaces(ip);
    End client{options.client, CLIENT_ADDRESS, Fd(), Fd()};
    End server{options.server, SERVER_ADDRESS, Fd(), Fd()};
    // A pending stop signal ends set-up with status 0, and Namespaces deletes whatever was already
    // made.
    for (End* end : {&client, &server}) {
        if (signal_pending()) {
            return 0;
        }
        if (!namespaces.add(end->name) || !set_up_end(ip, *end)) {
            return 1;
        }
    }

    // Each direction has its own DelayLine with the same delay, rate, byte limit and time limit.
    // Direction 0 reads the client's TUN and writes the server's.
    Direction directions[2] = {
        {"client to server", DelayLine(one_way, rate, queue, queue_limit), client.tun.get(),
         server.tun.get(), 0},
        {"server to client", DelayLine(one_way, rate, queue, queue_limit), server.tun.get(),
         client.tun.get(), 1},
    };
    Probe probe(client.probe.get(), server.probe.get());
    QueueLog log;
    // A router has cores of its own: the forwarder takes a packet as soon as it arrives
    // rather than when the endpoints leave it a core, since time a packet spends unread
    // in the TUN device is time the queue log cannot see. Where the system refuses, it
    // forwards at the ordinary priority.
    const sched_param priority{.sched_priority = REALTIME_PRIORITY};
    // On refusal only a warning is printed. Commands spawned by run() go back to SCHED_OTHER in
    // any case.
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        perror("flenko_delay_path: real-time priority (forwarding may lag on a busy host)");
    }
    // The log is passed only with --queue-log; otherwise it stays empty and the two loops below
    // print nothing.
    const bool carried = forward(directions, probe, bound_port(server.probe.get()),
                                 options.queue_log ? &log : nullptr);
    // Bins are printed in the order they were closed, direction 0 then 1 for each 100 ms step.
    for (const QueueBin& bin : log.bins) {
        printf("queue %d %lld %llu %llu %lld\n", bin.direction, static_cast<long long>(bin.end_ms),
               static_cast<unsigned long long>(bin.tally.packets),
               static_cast<unsigned long long>(bin.tally.bytes),
               static_cast<long long>(bin.tally.waited.count() / 1000));
    }
    for (const ProbeSegment& segment : log.probe_segments) {
        printf("probe %u %d %lld %lld\n", segment.sequence, segment.direction,
               static_cast<long long>(segment.left_ms), static_cast<long long>(segment.waited_us));
    }
    // Printed even when forwarding failed. The drop count adds the line's own drops to the write
    // losses.
    for (const Direction& direction : directions) {
        printf("%s: %llu packets, %llu bytes, %llu dropped\n", direction.name,
               static_cast<unsigned long long>(direction.packets),
               static_cast<unsigned long long>(direction.bytes),
               static_cast<unsigned long long>(direction.line.dropped()) + direction.lost_on_write);
    }
    fflush(stdout);
    // Returns 1 when forward() failed and 0 after a stop signal; the Namespaces destructor then
    // removes both namespaces.
    return carried ? 0 : 1;
}
