// The two sides of the UDP benchmark, each leaning on a datagram receiver it is given.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/figures/run_record.h"
#include "core/server/session_door.h"
#include "core/server/session_limit.h"
#include "udp/udp_receiver.h"

// Thread entry, with the started UdpReceiver the server owns: serves UDP clients one at a
// time until waiting for them fails.
void* udp_server(void* receiver);

// Runs the whole UDP benchmark against the configured server, counting the server's
// datagrams with receiver, already started; what it measures goes into run.
void udp_client(RunRecord& run, UdpReceiver& receiver);

// The UDP benchmark over run_config.parallel_streams streams, each its own pair of sockets,
// each phase on all of them at once; run.refused says why a server could not serve it.
void udp_session_client(RunRecord& run);

// Where a UDP server's session runs: its control port's listener, the limit on the session's
// connections, and the clients who come meanwhile.
struct UdpSessionPlace {
    int listener = -1;
    SessionLimit& limit;
    WaitingClients& waiting;
};

// The client on control asked for streams (CMD_OPEN_SESSION's value): refuses more than the
// server serves, or sets up both sides' streams (and takes in the probe connection, when
// asked) and serves the client's phases on all of them until it ends the run.
void serve_udp_session(int control, const sockaddr_in6& peer, uint32_t asked,
                       const UdpSessionPlace& place);
