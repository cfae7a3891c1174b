// The data connections of a run over several streams (--parallel), and one phase on all of
// them at once, a thread each.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/figures/run_record.h"
#include "core/phase/phase_progress.h"
#include "core/phase/test_buffer.h"
#include "core/socket_setup.h"

struct TcpStream {
    TcpStream(Socket connection, int stream_number)
        : socket(std::move(connection)), number(stream_number) {}

    Socket socket;
    int number = 0;          // from 1, in the order the streams joined
    bool failed = false;     // its connection was lost; it sits out the rest of the run
    TestBuffer buffer;       // its own, so that no two threads share one
    PhaseProgress progress;  // of the phase it runs, from 0
};

// A deque: streams are made in place and never move, their threads hold them.
using TcpStreams = std::deque<TcpStream>;

// Runs one phase of size-byte blocks on every live stream, each on a thread of its own, all
// started together. Senders stream to one deadline, then each sends its marked block, and
// the streams that failed are named to the peer on control; receivers, timed from their
// first bytes, run to their markers, or until control names their stream. A stream whose connection
// is lost is reported failed, shut down so that the peer learns, and sits out the later phases.
// Gives each stream's record, in stream order; empty when no thread could be had (said on standard
// output).
std::vector<StreamRecord> run_stream_phase(TcpStreams& streams, int control, int32_t size,
                                           bool sending);

// Sets every stream's progress back to 0, as each phase does before it starts.
void reset_stream_progress(TcpStreams& streams);

// The bytes the streams have moved in the phase so far: received, or when sending, sent
// and acknowledged, so that what waits in this host's buffers is not yet counted.
int64_t stream_bytes_moved(const TcpStreams& streams, bool sending);

// Takes a stream the peer named lost out of the run.
void drop_stream(TcpStreams& streams, uint32_t number);
