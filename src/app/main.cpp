/*
 * Runs the process as client or server: parses the command line into run_config, routes output for
 * --json, resolves the hosts, checks the chosen congestion control, then hands over to run_server
 * or run_client. A client with --json writes its one document at every return after the lookups,
 * carrying a failure reason or null.
 */
#include <csignal>
#include <cstdio>
#include <string>

#include "app/command_line.h"
#include "app/json_report.h"
#include "app/resolve_address.h"
#include "app/start_roles.h"
#include "core/congestion_control.h"
#include "core/run_config.h"

int main(int argc, char** argv) {
    // Line by line even into a pipe or a file, so a server's log follows its clients.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 1) {
        print_banner();
        usage();
    }
    CommandLine line;
    RunRecord record;
    const ParseOutcome outcome = parse_command_line(argc, argv, run_config, line);
    if (outcome == ParseOutcome::VERSION) {
        const std::string_view version = version_text();
        printf("%.*s\n", static_cast<int>(version.size()), version.data());
        return 0;
    }
    // The single document is only for a client that will run; a server with --json instead gets
    // one line per phase, and output is redirected before the banner so it stays off the JSON
    // stream.
    const bool json = line.json && !run_config.server_mode && outcome == ParseOutcome::RUN;
    if (json) {
        begin_json_output();
    } else if (line.json && outcome == ParseOutcome::RUN) {
        begin_json_lines();
    }
    print_banner();
    switch (outcome) {
        case ParseOutcome::USAGE:
            usage();
        case ParseOutcome::HELP:
            print_help();
            return 0;
        case ParseOutcome::NO_PROTOCOL:
            putchar('\n');
            return 0;
        case ParseOutcome::VERSION:
        case ParseOutcome::RUN:
            break;
    }
    // As used here, a true result from resolve_address means the lookup failed.
    const bool local_failed =
        line.local_host != nullptr && resolve_address(line.local_host, run_config.local_address);
    if (!local_failed && !run_config.server_mode && line.server_host == nullptr) {
        usage();
    }
    if (local_failed ||
        (!run_config.server_mode && resolve_address(line.server_host, run_config.server_address))) {
        if (json) {
            finish_json_output(record, line.server_host, "host lookup failed");
        }
        return 1;
    }
    // Before any connection: a run without the algorithm asked for would measure another.
    const std::string congestion_problem = congestion_control_problem();
    if (!congestion_problem.empty()) {
        fprintf(stderr, "%s\n", congestion_problem.c_str());
        if (json) {
            finish_json_output(record, line.server_host, "congestion control not available");
        }
        return 1;
    }
    // From here, Ctrl-C ends the process at once with status 0 through on_interrupt.
    signal(SIGINT, on_interrupt);
    if (run_config.server_mode) {
        return run_server();
    }
    if (run_config.tcp_enabled && run_config.udp_enabled) {
        usage();
    }
    const int status = run_client(record);
    if (json) {
        // A refusal's own reason wins; otherwise, as run_client is written, status 1 with no
        // refusal comes only from the UDP receiver failing to set up.
        const char* failure = record.refused;
        if (failure == nullptr && status == 1) {
            failure = "UDP port unavailable";
        }
        finish_json_output(record, line.server_host, failure);
    }
    return status;
}
