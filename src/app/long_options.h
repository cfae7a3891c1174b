// The long options, one row each: name, value, range, side, what it sets, help.
#pragma once

#include <getopt.h>

#include <array>
#include <cstddef>

#include "app/option_values.h"
#include "core/run_config.h"

// What parsing the command line fills in beside the run's settings.
struct CommandLine {
    const char* local_host = nullptr;   // -h text, resolved later
    const char* server_host = nullptr;  // first operand, if any
    bool json = false;                  // --json: one JSON document on standard output
};

// Which role an option is for; its help line says so.
enum class Side { BOTH, CLIENT, SERVER };

// getopt_long's codes for the long options, above every short option's.
enum LongOption : int {
    OPTION_JSON = 256,
    OPTION_TIME,
    OPTION_WINDOW,
    OPTION_CONGESTION,
    OPTION_INTERVAL,
    OPTION_RATE,
    OPTION_REPEAT,
    OPTION_OMIT,
    OPTION_VERBOSE,
    OPTION_ALLOW,
    OPTION_MAX_SESSION,
    OPTION_OFFLOAD,
    OPTION_PARALLEL,
    OPTION_MAX_STREAMS,
    OPTION_LATENCY,
    OPTION_LATENCY_INTERVAL,
    OPTION_HELP,
    OPTION_VERSION,
};

// One row per long option: the parser, --help and the manual follow from it. The help text
// may show the range and default with %1$g, %2$g and %3$g; further lines start with "\n".
struct LongOptionRow {
    const char* name;
    LongOption id;
    ValueRule value;
    double fallback;  // the default, for the help text
    Side side;
    // Stores the parsed value (text as given, for names and lists); null for --help and
    // --version, which end parsing.
    void (*set)(RunConfig& config, CommandLine& line, double value, const char* text);
    const char* help;
};

extern const LongOptionRow LONG_OPTION_ROWS[];
extern const size_t LONG_OPTION_COUNT;

// getopt_long's view of the rows, ending in the empty entry it needs.
const option* getopt_long_options();

// The row of getopt_long's code id; null for a short option.
const LongOptionRow* find_long_option(int id);

// "Long options:" and a paragraph per row, for --help.
void print_long_options();
