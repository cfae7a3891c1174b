// The 8-byte control record and its one-call transfers.
#pragma once

#include <cstdint>

enum ControlCommand : uint32_t {
    CMD_END = 0,
    CMD_TO_SERVER = 1,
    CMD_TO_CLIENT = 2,
    CMD_COUNT = 3,
    // A run over several streams (--parallel). A server that knows no sessions takes these
    // as the end of the connection and closes it, which the client reports.
    CMD_OPEN_SESSION = 16,    // client: value streams wanted; server: value the session's key
    CMD_REFUSE_SESSION = 17,  // server: value the most streams it serves
    CMD_JOIN_SESSION = 18,    // client, first on a stream: the key; server: the stream number
    // Either side, after a phase it sent: value a stream that failed in it. The receiving
    // side may not have learned (a reset lost on the way) and would wait for its marker.
    CMD_STREAM_LOST = 19,
    // UDP, both sides after the session opens: value the port of each stream, in order.
    CMD_STREAM_PORT = 20,
    // On a session's probe connection (--latency): value a sequence number; echoed as is.
    CMD_PROBE = 21,
};

// CMD_OPEN_SESSION's value from the client: the streams wanted, and whether one more
// connection joins to carry latency probes. A server that knows sessions but not probes
// takes the flag for too many streams and refuses.
constexpr uint32_t SESSION_STREAMS_MASK = 0xffff;
constexpr uint32_t SESSION_WITH_PROBES = 1U << 16;

// Both fields are kept in network byte order, exactly as they travel.
struct ControlMessage {
    uint32_t command;
    uint32_t value;
};
static_assert(sizeof(ControlMessage) == 8);

ControlMessage make_control_message(uint32_t command, uint32_t value);
uint32_t message_command(const ControlMessage& message);
uint32_t message_value(const ControlMessage& message);

// One send/recv call each: -1 on failure (reported), 1 on a short transfer, 0 when whole.
int send_once(int socket, const void* bytes, int length);
int recv_once(int socket, void* bytes, int length);

inline int send_message(int socket, const ControlMessage& message) {
    return send_once(socket, &message, sizeof message);
}
inline int recv_message(int socket, ControlMessage& message) {
    return recv_once(socket, &message, sizeof message);
}

// The client's last record, {CMD_END, 0}: one call that never waits, so a run that ended
// on a stuck server is not held up again; a failure is reported.
void send_end_record(int socket);
