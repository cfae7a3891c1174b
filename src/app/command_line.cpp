/*
 * Turns argv into a RunConfig and a CommandLine, and prints the banner, version and usage text.
 * parse_command_line runs getopt_long over the short option string and the long option table. A
 * long option row that has a setter handles its option by itself, and every other option goes to a
 * switch on the short letters. The cross-option checks, the derived watch flag and the protocol
 * defaults run only after all options are read. The first operand left over becomes the server
 * host.
 */
#include "app/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/long_options.h"
#include "app/option_values.h"

namespace {

constexpr std::string_view REVISION_KEYWORD = "$Revision: 1.34 $";
// Characters skipped from the front of the keyword. version_of then cuts the rest at its first
// space, so "1.34 $" becomes "1.34".
constexpr size_t REVISION_PREFIX = 11;  // "$Revision: "

constexpr std::string_view version_of(std::string_view keyword) {
    const std::string_view rest = keyword.substr(REVISION_PREFIX);
    return rest.substr(0, rest.find(' '));
}

// "+": stop at the first operand instead of permuting the arguments.
constexpr const char* OPTION_STRING = "+?stup:h:b:dBKMG";

// A printf format: its one %d is filled with the current TCP port by both usage and print_help.
constexpr const char* USAGE_TEXT =
    "\n"
    "Usage: flenko [options] [<server>]\n"
    "\n"
    "  -s              run server side of benchmark (otherwise run client)\n"
    "  -b <size>[k]    use this block size (otherwise run with 1,2,4,8,16 and 32k)\n"
    "  -B -K -M -G     force number formatting to Bytes, K, M or G Bytes\n"
    "\n"
    "  -t              use TCP protocol for benchmark\n"
    "  -u              use UDP protocol for benchmark\n"
    "  -h <addr/name>  bind TCP and UDP sockets to this local host address/name\n"
    "                  defaults to all (server) or unspecified (client)\n"
    "  -p <port>       bind TCP and UDP servers to this port (default is %d)\n"
    "\n"
    "  <server>        If the client side of the benchmark is running,\n"
    "                  a server name or address is required.\n"
    "\n"
    "The server side can run either TCP (-t) or UDP (-u) protocol or both\n"
    "(default, if neither -t or -u is specified). The client runs one of\n"
    "these protocols only (must specify -t or -u).\n"
    "\n";

}  // namespace

std::string_view version_text() {
    return version_of(REVISION_KEYWORD);
}

void print_banner() {
    const std::string_view version = version_text();
    printf("\nFLENKO - Network Throughput Benchmark, Version %.*s\n",
           static_cast<int>(version.size()), version.data());
    puts("Written by the FLENKO developers");
}

void usage() {
    // Unlike print_help, this ends the process with status 1.
    printf(USAGE_TEXT, run_config.tcp_port);
    exit(1);
}

void print_help() {
    printf(USAGE_TEXT, run_config.tcp_port);
    print_long_options();
}

// strtol stops at the first non-digit, so text with no digits yields 0 and comes back as 1. A 'k'
// suffix multiplies by 1024. For example, "64k" gives 65536, which the final clamp then limits to
// MAX_BLOCK_SIZE. A negative size with 'k' clamps to 0 and so also ends up as 1.
int32_t parse_block_size(const char* text) {
    char* end = nullptr;
    long size = strtol(text, &end, 10);
    if (*end == 'k') {
        // Narrowed first so the product cannot overflow; the clamp below is unchanged by it.
        size = std::clamp(size, 0L, long{MAX_BLOCK_SIZE}) * 1024;
    }
    if (size < 1) {
        return 1;
    }
    return size > MAX_BLOCK_SIZE ? MAX_BLOCK_SIZE : static_cast<int32_t>(size);
}

ParseOutcome parse_command_line(int argc, char** argv, RunConfig& config, CommandLine& line) {
    optind = 0;  // a full re-scan, so the parser can run more than once in a process
    for (int option = 0;
         (option = getopt_long(argc, argv, OPTION_STRING, getopt_long_options(), nullptr)) != -1;) {
        // A row that has a setter consumes the option completely. Rows without one, and the short
        // letters, fall through to the switch. A value that parse_option_value rejects makes the
        // whole line a usage error.
        const LongOptionRow* const row = find_long_option(option);
        if (row != nullptr) {
            const std::optional<double> value = parse_option_value(row->value, optarg);
            if (!value) {
                return ParseOutcome::USAGE;
            }
            if (row->set != nullptr) {
                row->set(config, line, *value, optarg);
                continue;
            }
        }
        switch (option) {
            case OPTION_HELP:
                return ParseOutcome::HELP;
            case OPTION_VERSION:
                return ParseOutcome::VERSION;
            case 's':
                config.server_mode = 1;
                break;
            case 't':
                config.tcp_enabled = 1;
                break;
            case 'u':
                config.udp_enabled = 1;
                break;
            case 'p':
                config.tcp_port = atoi(optarg);
                // The UDP port is always the TCP port plus one. The addition is done in unsigned
                // arithmetic so that a huge -p value wraps instead of overflowing a signed int.
                config.udp_port = static_cast<int32_t>(static_cast<uint32_t>(config.tcp_port) + 1);
                break;
            case 'h':
                line.local_host = optarg;
                break;
            case 'b':
                // Each -b replaces the size list with a single size, so the last -b given wins.
                config.sizes.sizes[0] = parse_block_size(optarg);
                config.sizes.count = 1;
                break;
            case 'B':
                config.unit_mode = UNIT_BYTES;
                break;
            case 'K':
                config.unit_mode = UNIT_KBYTES;
                break;
            case 'M':
                config.unit_mode = UNIT_MBYTES;
                break;
            case 'G':
                config.unit_mode = UNIT_GBYTES;
                break;
            default:  // -d, -?, unknown letters and missing arguments
                return ParseOutcome::USAGE;
        }
    }
    // Checked once every option is read: --time may come after --interval or --omit.
    if (config.interval_microseconds > config.phase_microseconds ||
        (config.omit_microseconds > 0 &&
         config.omit_microseconds > config.phase_microseconds - 1000000)) {
        return ParseOutcome::USAGE;
    }
    // Phases are watched whenever anything needs their figures: JSON output, verbose mode,
    // interval lines or an omitted start.
    config.watch_phases = line.json || config.verbose || config.interval_microseconds > 0 ||
                          config.omit_microseconds > 0;
    // A server given neither -t nor -u serves both protocols. A client must choose one of them.
    if (!config.tcp_enabled && !config.udp_enabled) {
        if (!config.server_mode) {
            return ParseOutcome::NO_PROTOCOL;
        }
        config.tcp_enabled = 1;
        config.udp_enabled = 1;
    }
    // Because of the "+" in the option string, this is the first operand. Anything after it is
    // left unread.
    if (optind < argc) {
        line.server_host = argv[optind];
    }
    return ParseOutcome::RUN;
}
