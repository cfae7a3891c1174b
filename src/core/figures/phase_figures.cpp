/*
 * Prints and serializes the figures of a phase beyond its rate. print_phase_figures writes one
 * direction's part of a verbose line, and print_client_figures joins a client's Tx and Rx parts on
 * one line. add_phase_figures_json fills the phase's JSON object with its intervals, its TCP or
 * datagram order figures, its socket buffers, its CPU figures and its omitted start. A phase that
 * was not watched adds nothing in either form.
 */
#include "core/figures/phase_figures.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/figures/figure_fields.h"
#include "core/run_config.h"

void print_phase_figures(const PhaseFigures& figures) {
    if (!figures.watched) {
        return;
    }
    fputs(figures.sending ? "Tx: " : "Rx: ", stdout);
    bool first = true;
    // The TCP figures open the line, so first is cleared for congestion to follow with a comma.
    if (figures.tcp) {
        print_tcp_figures(figures.tcp_figures);
        first = false;
        print_field(first, "congestion", figures.congestion);
    } else if (!figures.sending) {
        print_datagram_order_figures(first, figures.order);
    }
    print_field(first, "sndbuf", figures.buffers.send_bytes, 1.0 / 1024.0, "%.1f", " KByte");
    print_field(first, "rcvbuf", figures.buffers.receive_bytes, 1.0 / 1024.0, "%.1f", " KByte");
    // The CPU figures are set off by a semicolon rather than a comma.
    fputs("; ", stdout);
    print_cpu_figures(figures.cpu);
}

void print_client_figures(const PhaseFigures& tx, const PhaseFigures& rx) {
    if (!run_config.verbose) {
        return;
    }
    fputs("  ", stdout);
    print_phase_figures(tx);
    fputs("  ", stdout);
    print_phase_figures(rx);
    putchar('\n');
}

void add_phase_figures_json(nlohmann::ordered_json& phase, const PhaseFigures& figures) {
    if (!figures.watched) {
        return;
    }
    // Intervals go in only with --interval, as an array that may be empty.
    if (run_config.interval_microseconds > 0) {
        nlohmann::ordered_json intervals = nlohmann::ordered_json::array();
        for (const IntervalFigures& interval : figures.intervals) {
            // The per-interval TCP fields are added only when this process sent over TCP.
            intervals.push_back(interval_json(interval, figures.tcp && figures.sending));
        }
        phase["intervals"] = std::move(intervals);
    }
    if (figures.tcp) {
        phase["tcp_info"] = tcp_figures_json(figures.tcp_figures);
        phase["tcp_info"]["congestion"] = value_or_null(figures.congestion);
    } else {
        // Unlike the text line, the JSON adds the order figures for both directions of a non-TCP
        // phase.
        add_datagram_order_json(phase, figures.order);
    }
    phase["socket_buffers"] = {
        {"send_bytes", value_or_null(figures.buffers.send_bytes)},
        {"receive_bytes", value_or_null(figures.buffers.receive_bytes)},
    };
    phase["cpu"] = cpu_figures_json(figures.cpu);
    // omitted is null when --omit was given but the phase ended first; its microseconds become
    // seconds, so 2500000 gives 2.5.
    if (run_config.omit_microseconds > 0) {
        phase["omitted"] =
            figures.omitted
                ? nlohmann::ordered_json{{"bytes", figures.omitted->bytes},
                                         {"seconds", figures.omitted->microseconds / 1e6}}
                : nlohmann::ordered_json(nullptr);
    }
}
