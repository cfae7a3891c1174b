// How a run over several streams (--parallel) opens its session on the control connection,
// on either side, whatever carries its streams.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "core/figures/run_record.h"

// Client: asks for run_config.parallel_streams streams. The server's answer, its key or
// value, when it opened the session; else empty after a line saying why, in run.refused (a
// server without sessions closes the connection at the request).
std::optional<uint32_t> request_session(RunRecord& run, int control);

// Server: whether a client may have the streams it asked for (CMD_OPEN_SESSION's value);
// when not, says so in a line on both sides.
bool streams_allowed(int control, const sockaddr_in6& peer, uint32_t asked);

// Server: the session's line, "3 streams ... " or "1 stream and latency probes ... ".
void print_session_opened(uint32_t streams, bool probes);
