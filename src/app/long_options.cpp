/*
 * Holds one row per long option and derives everything else here from that single table:
 * getopt_long's option array, the row behind a code getopt_long returns, and the --help text. Each
 * row's set callback receives the value already reduced to a double, or the text as given for
 * names and lists, and stores it into RunConfig or CommandLine. print_long_options expands each
 * row's help placeholders through fill_help and wraps the result under a fixed column. The getopt
 * array is built once and follows table order, so a new option needs only its LongOption code and
 * a row.
 */
#include "app/long_options.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/server/client_allow.h"

// Not constexpr: the default phase length is the build's.
const LongOptionRow LONG_OPTION_ROWS[] = {
    {"json",
     OPTION_JSON,
     {ValueKind::NONE, "", 0, 0},
     0,
     Side::BOTH,
     [](RunConfig&, CommandLine& line, double, const char*) { line.json = true; },
     "print the figures as JSON on standard output: a client\n"
     "one document at the end, a server one line per phase it\n"
     "served; the text lines then go to standard error"},
    {"time",
     OPTION_TIME,
     {ValueKind::DECIMAL_NUMBER, "=<sec>", MIN_PHASE_SECONDS, MAX_PHASE_SECONDS},
     PHASE_SECONDS,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         // Rounded to the nearest microsecond, not truncated, so a decimal like 0.25 becomes
         // exactly 250000 even where the binary fraction falls just short.
         config.phase_microseconds = std::llround(value * 1e6);
     },
     "length of the phases this process sends,\n%1$g to %2$g (default %3$g)"},
    {"window",
     OPTION_WINDOW,
     {ValueKind::BYTES, "=<size>", SMALLEST_SOCKET_BUFFER, LARGEST_SOCKET_BUFFER},
     SOCKET_BUFFER_SIZE,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         // The BYTES rule has already applied the K or M scale and the range, so 64K arrives as
         // 65536; auto skips the range check and arrives as 0, which is what is stored here for
         // it.
         config.socket_buffer = static_cast<int32_t>(value);
     },
     "send and receive buffer of every socket, in bytes with an\n"
     "optional K or M; or auto, which leaves their sizes to the\n"
     "kernel's tuning (default %3$g); give both sides the same"},
    {"congestion",
     OPTION_CONGESTION,
     {ValueKind::NAME, "=<name>", 1, CONGESTION_NAME_SIZE - 1},
     0,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double, const char* text) {
         // The NAME rule limits the text to CONGESTION_NAME_SIZE - 1 characters, so a name that
         // passed it fits here whole with its terminator.
         snprintf(config.congestion, sizeof config.congestion, "%s", text);
     },
     "TCP's congestion control algorithm, one this system\n"
     "offers (tcp_available_congestion_control)"},
    {"interval",
     OPTION_INTERVAL,
     {ValueKind::DECIMAL_NUMBER, "=<sec>", 0.1, MAX_PHASE_SECONDS},
     0,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         config.interval_microseconds = std::llround(value * 1e6);
     },
     "report what moved in every <sec> seconds of each phase\n"
     "this process times, on lines of their own; %1$g up to\n"
     "the phase length"},
    {"rate",
     OPTION_RATE,
     {ValueKind::BITRATE, "=<bits/s>", SLOWEST_RATE, FASTEST_RATE},
     0,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         // The BITRATE parse has already applied the 1000-based suffix, so 2.5M arrives as
         // 2500000.
         config.rate_bits_per_second = std::llround(value);
     },
     "pace the phases this process sends, TCP and UDP, to this\n"
     "many bits per second on average, with an optional K, M\n"
     "or G (1000-based); default: as fast as they go"},
    {"repeat",
     OPTION_REPEAT,
     {ValueKind::WHOLE_NUMBER, "=<n>", 1, MAX_REPEAT},
     1,
     Side::CLIENT,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         config.repeat = static_cast<int>(value);
     },
     "walk the block sizes n times on one connection,\n"
     "then summarize each size's rates: mean, standard\n"
     "deviation, min, max and 95 %% confidence interval;\n"
     "%1$g to %2$g (default %3$g)"},
    {"omit",
     OPTION_OMIT,
     {ValueKind::DECIMAL_NUMBER, "=<sec>", 0, MAX_PHASE_SECONDS - 1},
     0,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         // The rule's upper bound of MAX_PHASE_SECONDS - 1 keeps at least one second of the
         // longest phase counted.
         config.omit_microseconds = std::llround(value * 1e6);
     },
     "leave the first <sec> seconds of every phase this process\n"
     "times out of its rate (TCP's slow start); the phase still\n"
     "lasts as long; up to one second less than the phase"},
    {"verbose",
     OPTION_VERBOSE,
     {ValueKind::NONE, "", 0, 0},
     0,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double, const char*) { config.verbose = true; },
     "after each result line, a line of TCP's own figures\n"
     "(retransmits, round-trip time, congestion window) and\n"
     "of this process's CPU use"},
    {"allow",
     OPTION_ALLOW,
     {ValueKind::PREFIX_LIST, "=<prefix,...>", 0, 0},
     0,
     Side::SERVER,
     [](RunConfig& config, CommandLine&, double, const char* text) {
         // Each --allow adds to the list.
         const std::vector<AddressPrefix> prefixes = *parse_prefix_list(text);
         // The rule's value for a prefix list is only 0, so the text is parsed again here to get
         // the prefixes themselves.
         config.allowed_clients.insert(config.allowed_clients.end(), prefixes.begin(),
                                       prefixes.end());
     },
     "serve only clients whose address falls in one of\n"
     "these IPv6 or IPv4 prefixes (2001:db8::/32, 192.0.2.0/24)\n"
     "or addresses; close any other connection at once"},
    {"max-session",
     OPTION_MAX_SESSION,
     {ValueKind::WHOLE_NUMBER, "=<sec>", 1, MAX_SESSION_LIMIT},
     0,
     Side::SERVER,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         config.max_session_seconds = static_cast<int>(value);
     },
     "end a client's connection once it has lasted\n"
     "this long, %1$g to %2$g; default: no limit"},
    {"offload",
     OPTION_OFFLOAD,
     {ValueKind::CHOICE, "=auto|off", 0, 0},
     0,
     Side::BOTH,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         // value is the word's place in "=auto|off": auto is 0 and turns offload on, off is 1 and
         // turns it off.
         config.offload = value == 0;
     },
     "UDP: where the kernel can, hand it many datagrams per\n"
     "call (UDP_SEGMENT) and take trains of them (UDP_GRO),\n"
     "the same datagrams on the wire; off: one per call, for\n"
     "a comparison (default auto)"},
    {"parallel",
     OPTION_PARALLEL,
     {ValueKind::WHOLE_NUMBER, "=<n>", 1, MAX_STREAMS},
     1,
     Side::CLIENT,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         config.parallel_streams = static_cast<int>(value);
     },
     "run every phase on n streams at once\n"
     "(TCP: connections; UDP: pairs of sockets), a thread\n"
     "each, all ending together; the result lines carry\n"
     "their sums; --rate paces each stream; %1$g to %2$g\n"
     "(default %3$g)"},
    {"max-streams",
     OPTION_MAX_STREAMS,
     {ValueKind::WHOLE_NUMBER, "=<n>", 1, MAX_STREAMS},
     MAX_STREAMS,
     Side::SERVER,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         config.max_streams = static_cast<int>(value);
     },
     "serve a client at most n streams (--parallel);\n"
     "%1$g to %2$g (default %3$g)"},
    {"latency",
     OPTION_LATENCY,
     {ValueKind::NONE, "", 0, 0},
     0,
     Side::CLIENT,
     [](RunConfig& config, CommandLine&, double, const char*) { config.latency = true; },
     "measure what the load does to round trips: a second\n"
     "of probes on the idle path first, then probes all\n"
     "through each phase, on a connection of their own;\n"
     "a line of figures after each result line"},
    {"latency-interval",
     OPTION_LATENCY_INTERVAL,
     {ValueKind::WHOLE_NUMBER, "=<ms>", FASTEST_PROBE_INTERVAL_MS, SLOWEST_PROBE_INTERVAL_MS},
     FASTEST_PROBE_INTERVAL_MS,
     Side::CLIENT,
     [](RunConfig& config, CommandLine&, double value, const char*) {
         // The default is the fastest interval, so --latency alone probes at
         // FASTEST_PROBE_INTERVAL_MS.
         config.probe_interval_ms = static_cast<int>(value);
     },
     "time between latency probes, %1$g to %2$g\n"
     "(default %3$g); probes never carry over 1 %% of a\n"
     "phase's bytes"},
    {"help", OPTION_HELP, {ValueKind::NONE, "", 0, 0}, 0, Side::BOTH, nullptr, "print this text"},
    {"version",
     OPTION_VERSION,
     {ValueKind::NONE, "", 0, 0},
     0,
     Side::BOTH,
     nullptr,
     "print the version"},
};

// Taken from the array itself, so the count cannot drift from the rows.
const size_t LONG_OPTION_COUNT = std::size(LONG_OPTION_ROWS);

namespace {

// Heads are padded to HELP_COLUMN - 2 and each help line is printed after two spaces, so help text
// starts at this column.
constexpr int HELP_COLUMN = 20;

// What starts the help of an option for one side only.
constexpr const char* SIDE_PREFIXES[] = {"", "client: ", "server: "};

// The row's help with %1$g, %2$g and %3$g replaced by its range and default, and %% by %.
// Done by hand: printf leaves positional arguments that a text skips undefined.
std::string fill_help(const LongOptionRow& row) {
    // Ordered to match the placeholders: %1$g is the least value, %2$g the most and %3$g the
    // default.
    const double values[] = {row.value.least, row.value.most, row.fallback};
    // Indexed by the Side value: BOTH 0 adds nothing, CLIENT 1 adds "client: ", SERVER 2 adds
    // "server: ".
    std::string filled = SIDE_PREFIXES[static_cast<int>(row.side)];
    for (const char* at = row.help; *at != '\0'; ++at) {
        if (at[0] == '%' && at[1] == '%') {
            filled += '%';
            // Skips the second '%', so "95 %%" becomes "95 %".
            ++at;
        } else if (at[0] == '%' && at[1] >= '1' && at[1] <= '3' && strncmp(at + 2, "$g", 2) == 0) {
            char number[32];
            // For --time, "%2$g" picks row.value.most; %g prints 6 as "6" and 0.1 as "0.1".
            snprintf(number, sizeof number, "%g", values[at[1] - '1']);
            filled += number;
            // Steps over the digit, '$' and 'g'; the loop's own ++at then steps past the '%'
            // already consumed.
            at += 3;
        } else {
            // Newlines are copied too; print_long_options splits on them to indent continuation
            // lines.
            filled += *at;
        }
    }
    return filled;
}

}  // namespace

void print_long_options() {
    puts("Long options:");
    for (const LongOptionRow& row : LONG_OPTION_ROWS) {
        char head[64];
        // For example "  --window=<size>" is 17 characters, and "  --latency-interval=<ms>" is 25.
        snprintf(head, sizeof head, "  --%s%s", row.name, row.value.value_name);
        const std::string filled = fill_help(row);
        const char* const help = filled.c_str();
        // A head too long for the column gets a line of its own.
        if (static_cast<int>(strlen(head)) > HELP_COLUMN - 3) {
            printf("%s\n%*s", head, HELP_COLUMN - 2, "");
        } else {
            printf("%-*s", HELP_COLUMN - 2, head);
        }
        // Each piece between newlines is printed after two spaces; after every newline the next
        // piece is first indented by HELP_COLUMN - 2 spaces to line up under the first.
        for (const char* line = help;;) {
            const char* const next = strchr(line, '\n');
            const int length =
                next == nullptr ? static_cast<int>(strlen(line)) : static_cast<int>(next - line);
            printf("  %.*s\n", length, line);
            if (next == nullptr) {
                break;
            }
            printf("%*s", HELP_COLUMN - 2, "");
            line = next + 1;
        }
    }
    // A blank line closes the list.
    putchar('\n');
}

const option* getopt_long_options() {
    // The static is initialized once, on the first call; the extra element stays value-initialized
    // to all zeros, the terminating entry getopt_long needs.
    static const std::array<option, std::size(LONG_OPTION_ROWS) + 1> options = [] {
        std::array<option, std::size(LONG_OPTION_ROWS) + 1> made{};
        for (size_t i = 0; i < LONG_OPTION_COUNT; ++i) {
            const LongOptionRow& row = LONG_OPTION_ROWS[i];
            // With a null flag getopt_long returns row.id, and these codes start at 256, above
            // every short option's character; options with a value take it as "--time=5" or
            // "--time 5".
            made[i] = {row.name,
                       row.value.kind == ValueKind::NONE ? no_argument : required_argument, nullptr,
                       row.id};
        }
        return made;
    }();
    return options.data();
}

// A linear search over a small table; any code not in the table, such as a short option's
// character, gives null.
const LongOptionRow* find_long_option(int id) {
    for (const LongOptionRow& row : LONG_OPTION_ROWS) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}
