// Starting the roles of a server or a client process.
#pragma once

#include "core/figures/run_record.h"

// Starts the enabled server roles and sleeps for ever; returns 2 when a thread cannot
// be created.
int run_server();

// Runs the chosen client role, recording what it measures in run; the process exit status.
int run_client(RunRecord& run);

// SIGINT: end at once with status 0.
void on_interrupt(int signal);
