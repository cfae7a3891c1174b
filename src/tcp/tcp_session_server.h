// A TCP server's side of a run over several streams (--parallel).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/server/session_door.h"
#include "core/server/session_limit.h"
#include "tcp/tcp_streams.h"

// What a served connection is part of.
struct ServedSession {
    int listener = -1;
    TcpStreams& streams;  // outlives limit, which may cut them
    SessionLimit& limit;
    WaitingClients& waiting;  // clients who came meanwhile
};

// The client on control asked for streams (CMD_OPEN_SESSION's value): refuses more than the
// server serves, or hands out a key, takes in the streams that name it (and the probe
// connection, which joins last, when asked), and serves the client's phases on all of them
// until it ends the run.
void serve_session(int control, const sockaddr_in6& peer, uint32_t asked,
                   const ServedSession& session);
