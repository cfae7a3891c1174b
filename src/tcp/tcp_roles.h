// The two sides of the TCP benchmark.
#pragma once

#include "core/figures/run_record.h"

// Thread entry: serves TCP clients one at a time until waiting for them fails.
void* tcp_server(void* unused);

// Runs the whole TCP benchmark against the configured server; what it measures goes into run.
void tcp_client(RunRecord& run);

// The TCP benchmark over run_config.parallel_streams streams, each phase on all of them at
// once; run.refused says why a server could not serve it.
void tcp_session_client(RunRecord& run);
