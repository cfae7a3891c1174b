// The two sides of the UDP benchmark, each leaning on a datagram receiver it is given.
#pragma once

#include "core/figures/run_record.h"
#include "udp/udp_receiver.h"

// Thread entry, with the started UdpReceiver the server owns: serves UDP clients one at a
// time until waiting for them fails.
void* udp_server(void* receiver);

// Runs the whole UDP benchmark against the configured server, counting the server's
// datagrams with receiver, already started; what it measures goes into run.
void udp_client(RunRecord& run, UdpReceiver& receiver);
