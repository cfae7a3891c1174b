// Banner, usage text and option parsing.
#pragma once

#include <string_view>

#include "app/long_options.h"
#include "core/run_config.h"

std::string_view version_text();

void print_banner();

// Prints the usage text with the current TCP port and exits with status 1.
[[noreturn]] void usage();

// The usage text followed by the long options.
void print_help();

enum class ParseOutcome {
    RUN,          // config filled in; a role is to be started
    USAGE,        // bad use: print the usage text
    NO_PROTOCOL,  // client without -t or -u: nothing to do
    HELP,         // --help
    VERSION,      // --version
};

// Fills config from the options; parsing stops at the first operand.
ParseOutcome parse_command_line(int argc, char** argv, RunConfig& config, CommandLine& line);

// The -b argument: decimal, an optional lowercase k for KiB, clamped to 1..MAX_BLOCK_SIZE.
int32_t parse_block_size(const char* text);
