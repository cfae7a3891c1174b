// What a phase reports beyond its rate, and how it is printed in text and in JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/figures/cpu_figures.h"
#include "core/figures/datagram_order_figures.h"
#include "core/figures/interval_figures.h"
#include "core/figures/tcp_figures.h"
#include "core/socket_setup.h"

// The start of a phase left out of its rate (--omit).
struct OmittedPart {
    int64_t bytes = 0;
    int64_t datagrams = 0;
    int64_t microseconds = 0;
};

struct PhaseFigures {
    bool watched = false;  // false: nothing below was read
    bool sending = false;  // this process sent the phase's data
    bool tcp = false;
    TcpFigures tcp_figures;
    std::optional<std::string> congestion;  // TCP's algorithm on the connection
    SocketBuffers buffers;                  // at the phase's end
    CpuFigures cpu;
    std::vector<IntervalFigures> intervals;  // with --interval
    DatagramOrderFigures order;              // UDP: what the receiver's datagrams tell
    std::optional<OmittedPart> omitted;      // with --omit, unless the phase ended first
};
// "Tx: retransmits 0, ...; cpu 12.0 %, ..." for a verbose line; nothing when not watched.
void print_phase_figures(const PhaseFigures& figures);

// With --verbose, a client's line of figures for one block size, after its result line.
void print_client_figures(const PhaseFigures& tx, const PhaseFigures& rx);

// Adds the figures that were read to a phase's JSON object.
void add_phase_figures_json(nlohmann::ordered_json& phase, const PhaseFigures& figures);
