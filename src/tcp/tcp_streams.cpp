#include "tcp/tcp_streams.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <latch>
#include <optional>
#include <thread>

#include "core/figures/tcp_figures.h"
#include "core/phase/phase_deadline.h"
#include "core/phase/send_pacing.h"
#include "core/phase/timed_phase.h"
#include "core/quiet_thread.h"
#include "core/run_config.h"
#include "core/wire/control_message.h"
#include "tcp/tcp_phase_loops.h"

namespace {

// How soon the wait on control notices that the receivers are done.
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(20);

// What every stream's thread shares with the one that started them.
struct PhaseStart {
    std::latch go{1};
    std::atomic<bool> abandoned{false};     // not every thread could be had: nobody moves
    std::optional<PhaseDeadline> deadline;  // set before go opens
    std::atomic<size_t> running{0};
};

void move_blocks(TcpStream& stream, int32_t size, bool sending, bool alone,
                 const PhaseDeadline& deadline, StreamRecord& record) {
    const int connection = stream.socket.fd();
    unsigned char* buffer = stream.buffer.bytes();
    if (!sending) {
        // A receiver's time runs from its first bytes: the wait for them is the request's
        // way across and the sender's start, not the path's rate. What the wait ends on,
        // bytes, a close or the idle limit, the phase loop then meets.
        recv(connection, buffer, 1, MSG_PEEK);
    }
    PhaseProgress& progress = stream.progress;
    TimedPhase phase(size, sending, &progress, connection, true, stream.number);
    PhaseResult moved;
    if (sending) {
        SendPacer pacer(size, 0);
        moved = send_phase(connection, buffer, size, deadline, &progress, &pacer);
        if (!moved.connection_lost) {
            pacer.wait_for_final_block();
            moved.connection_lost = send_final_block(connection, buffer, size) != 0;
        }
    } else {
        // Naps pay where a receiver has a core to itself while its sender fills the socket,
        // as one stream alone does; streams' threads share the cores, and a napping one takes
        // them from the others (over loopback, two streams of 8 KiB blocks went 12 % faster
        // sleeping).
        moved = receive_phase(connection, buffer, size, &progress, alone);
    }
    const KeptPart kept = phase.end(moved.bytes, 0, moved.connection_lost);
    record.figures = phase.finish();
    record.bytes = kept.bytes;
    record.ticks = kept.ticks;
    record.failed = moved.connection_lost;
    if (moved.connection_lost) {
        stream.failed = true;
        shutdown(connection, SHUT_RDWR);
    }
}

// While receivers run: shuts the streams the sender names lost on control, until a record
// of another kind comes first, which stays for the dialogue.
void watch_for_lost_streams(TcpStreams& streams, int control, const PhaseStart& start) {
    bool listening = true;
    while (start.running.load() > 0) {
        pollfd said{control, POLLIN, 0};
        if (!listening || poll(&said, 1, static_cast<int>(LOOK_INTERVAL.count())) <= 0) {
            if (!listening) {
                std::this_thread::sleep_for(LOOK_INTERVAL);
            }
            continue;
        }
        ControlMessage record{};
        const ssize_t peeked = recv(control, &record, sizeof record, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == static_cast<ssize_t>(sizeof record)) {
            if (message_command(record) != CMD_STREAM_LOST) {
                listening = false;
                continue;
            }
            recv(control, &record, sizeof record, 0);
            drop_stream(streams, message_value(record));
        } else if (peeked > 0) {
            // Part of a record: the rest follows at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            listening = false;
        }
    }
}

}  // namespace

std::vector<StreamRecord> run_stream_phase(TcpStreams& streams, int control, int32_t size,
                                           bool sending) {
    std::vector<StreamRecord> records(streams.size());
    std::vector<bool> taking_part(streams.size(), false);
    PhaseStart start;
    reset_stream_progress(streams);
    const bool alone = std::count_if(streams.begin(), streams.end(),
                                     [](const TcpStream& s) { return !s.failed; }) == 1;
    std::vector<std::thread> threads;
    threads.reserve(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        TcpStream& stream = streams[i];
        StreamRecord& record = records[i];
        record.number = stream.number;
        if (stream.failed) {
            record.failed = true;
            record.ticks = FAILED_TICKS;
            continue;
        }
        taking_part[i] = true;
        start.running.fetch_add(1);
        std::thread& thread = threads.emplace_back();
        if (!start_quiet_thread(thread, [&stream, size, sending, alone, &start, &record] {
                start.go.wait();
                if (!start.abandoned.load()) {
                    move_blocks(stream, size, sending, alone, *start.deadline, record);
                }
                start.running.fetch_sub(1);
            })) {
            threads.pop_back();
            start.abandoned = true;
            break;
        }
    }
    start.deadline.emplace(run_config.phase_microseconds * 1000);
    start.go.count_down();
    if (!sending && !start.abandoned.load()) {
        watch_for_lost_streams(streams, control, start);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (start.abandoned.load()) {
        return {};
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        if (sending && taking_part[i] && records[i].failed) {
            send_message(control, make_control_message(CMD_STREAM_LOST,
                                                       static_cast<uint32_t>(records[i].number)));
        }
    }
    return records;
}

void reset_stream_progress(TcpStreams& streams) {
    for (TcpStream& stream : streams) {
        stream.progress.bytes = 0;
        stream.progress.datagrams = 0;
    }
}

int64_t stream_bytes_moved(const TcpStreams& streams, bool sending) {
    int64_t moved = 0;
    for (const TcpStream& stream : streams) {
        moved += stream.progress.bytes.load();
        if (sending) {
            moved -= unacknowledged_bytes(stream.socket.fd());
        }
    }
    return moved;
}

void drop_stream(TcpStreams& streams, uint32_t number) {
    for (TcpStream& stream : streams) {
        if (static_cast<uint32_t>(stream.number) == number) {
            shutdown(stream.socket.fd(), SHUT_RDWR);
        }
    }
}
