/*
 * Builds and drives the per-stream UDP sockets of a session. open_udp_streams, send_stream_ports
 * and take_stream_ports run in that order: receivers start on system-chosen ports, those ports go
 * out over control, then the peer's ports come back and each socket is connected to its own. A
 * sending phase runs one thread per stream; a latch releases them all together, and each writes
 * into its own slot of a preallocated vector. A receiving phase is a ReceivingStreams object that
 * resets counters when built and yields one StreamRecord per stream from finish. The per-stream
 * sent and receiver counters are shared state that the phases update and udp_bytes_moved reads.
 */
#include "udp/udp_streams.h"

#include <arpa/inet.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/phase/phase_deadline.h"
#include "core/quiet_thread.h"
#include "core/run_config.h"
#include "core/socket_setup.h"
#include "core/wire/control_message.h"
#include "udp/arrival_timing.h"
#include "udp/datagram_phase.h"

bool open_udp_streams(UdpStreams& streams, int count, const in6_addr& peer) {
    // Streams are numbered from 1. On a failure the partly built stream stays in the deque.
    for (int number = 1; number <= count; ++number) {
        UdpStream& stream = streams.emplace_back(number);
        if (!stream.buffer.is_allocated() ||
            stream.receiver.start(0) != UdpReceiver::Start::READY) {
            return false;
        }
        stream.receiver.set_peer(&peer);
    }
    return true;
}

bool send_stream_ports(int control, const UdpStreams& streams) {
    for (const UdpStream& stream : streams) {
        // The receiver's port goes out as the 32-bit message value.
        const auto port = static_cast<uint32_t>(stream.receiver.port());
        if (send_message(control, make_control_message(CMD_STREAM_PORT, port)) != 0) {
            return false;
        }
    }
    return true;
}

bool take_stream_ports(int control, UdpStreams& streams, const in6_addr& peer) {
    for (UdpStream& stream : streams) {
        ControlMessage record{};
        // A record that is not CMD_STREAM_PORT, or whose value is outside 1 to 65535, ends the
        // exchange. For example, both 0 and 70000 fail.
        if (recv_message(control, record) != 0 || message_command(record) != CMD_STREAM_PORT ||
            message_value(record) < 1 || message_value(record) > 65535) {
            return false;
        }
        stream.destination = make_socket_address(peer, static_cast<int>(message_value(record)));
        // For good: the stream has no other peer.
        stream.receiver.connect_socket(reinterpret_cast<const sockaddr*>(&stream.destination),
                                       sizeof stream.destination);
    }
    return true;
}

int64_t loss_percent(int64_t sent, int64_t arrived) {
    // Integer division truncates. For example, 7 sent and 4 arrived gives 300/7 = 42. Zero sent
    // gives 0 instead of dividing by zero.
    return sent == 0 ? 0 : ((sent - arrived) * 100) / sent;
}

std::vector<SentStream> send_on_streams(UdpStreams& streams, int control,
                                        const std::optional<in6_addr>& source, int32_t size,
                                        bool& control_lost) {
    // The vector is sized up front, so each thread writes only its own slot and no reallocation
    // can move a slot while threads run.
    std::vector<SentStream> sent(streams.size());
    reset_sent_progress(streams);
    // Every thread waits on this latch, which opens only after the loop, once the deadline exists.
    std::latch go{1};
    std::atomic<bool> abandoned{false};
    std::atomic<bool> lost{false};
    std::optional<PhaseDeadline> deadline;  // set before go opens
    std::vector<std::thread> threads;
    threads.reserve(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        UdpStream& stream = streams[i];
        SentStream& result = sent[i];
        std::thread& thread = threads.emplace_back();
        // The lambda holds stream, result, deadline and the flags by reference. This holds up
        // because every started thread is joined before the function returns.
        const bool started = start_quiet_thread(thread, [&, size] {
            go.wait();
            // When a later thread failed to start, the threads already waiting see abandoned after
            // the latch opens and return without sending.
            if (abandoned.load()) {
                return;
            }
            DatagramSender sender{stream.receiver,
                                  control,
                                  stream.destination,
                                  source,
                                  run_config.server_mode != 0,
                                  run_config.offload,
                                  true};
            SendPacer pacer = datagram_pacer(size);
            PhaseProgress& progress = stream.sent;
            TimedPhase phase(size, true, &progress, stream.receiver.socket(), false, stream.number);
            unsigned char* buffer = stream.buffer.bytes();
            buffer[0] = 0;
            const DatagramPhase moved =
                send_datagram_phase(sender, buffer, size, *deadline, progress, pacer);
            const int64_t ticks = phase.stop(moved.bytes, moved.datagrams, moved.control_lost);
            result.datagrams = moved.datagrams;
            result.ticks = phase.kept(0, ticks).ticks;
            // Omitted datagrams are counted only when the watcher recorded an omitted part, and
            // are 0 otherwise.
            result.omitted_datagrams =
                phase.watch().omitted() ? phase.watch().omitted()->datagrams : 0;
            result.segmented = moved.segmented;
            result.figures = phase.finish();
            if (moved.control_lost) {
                lost = true;
            }
        });
        // On a start failure the empty thread object is dropped and no more threads are made. The
        // latch still opens below, so the threads already waiting can exit.
        if (!started) {
            threads.pop_back();
            abandoned = true;
            break;
        }
    }
    // The deadline is built after all threads exist, so thread startup is not charged to the
    // phase. Microseconds times 1000 gives the length in nanoseconds.
    deadline.emplace(run_config.phase_microseconds * 1000);
    go.count_down();
    for (std::thread& thread : threads) {
        thread.join();
    }
    control_lost = lost.load();
    // When abandoned, the started threads returned without sending, so all results are discarded
    // and the caller sees an empty vector.
    if (abandoned.load()) {
        sent.clear();
    }
    return sent;
}

ReceivingStreams::ReceivingStreams(UdpStreams& streams, int32_t size) : streams_(streams) {
    for (UdpStream& stream : streams) {
        // Reset before the peer is asked: its first datagrams may arrive at once.
        stream.receiver.reset(size);
        // There is one TimedPhase per stream, in stream order, so finish(i) pairs phases_[i] with
        // streams_[i]. Each phase is given the receiver's counts.
        phases_.emplace_back(size, false, &stream.receiver.counts(), stream.receiver.socket(),
                             false, stream.number);
    }
}

StreamRecord ReceivingStreams::finish(size_t i, int64_t peer_sent) {
    UdpStream& stream = streams_[i];
    TimedPhase& phase = phases_[i];
    UdpReceiver& receiver = stream.receiver;
    // count_waiting runs before the counters are loaded, so the totals include whatever it adds.
    receiver.count_waiting();
    const int64_t bytes = receiver.counts().bytes.load();
    const int64_t datagrams = receiver.counts().datagrams.load();
    const int64_t record_ticks = phase.stop(bytes, datagrams);
    // The kept ticks come from arrival_ticks, over the receiver's arrivals, the phase's watcher
    // and the stop ticks, not from the stop ticks alone.
    const KeptPart kept =
        phase.kept(bytes, arrival_ticks(receiver.arrivals(), phase.watch(), record_ticks));
    StreamRecord record;
    record.number = stream.number;
    record.bytes = kept.bytes;
    record.ticks = kept.ticks;
    record.figures = phase.finish();
    record.figures.order = receiver.order();
    record.datagrams = datagrams;
    // The loss depends on peer_sent, so a caller passing 0 gets 0 here.
    record.loss_percent = loss_percent(peer_sent, datagrams);
    return record;
}

void reset_sent_progress(UdpStreams& streams) {
    for (UdpStream& stream : streams) {
        stream.sent.bytes = 0;
        stream.sent.datagrams = 0;
    }
}

int64_t udp_bytes_moved(const UdpStreams& streams, bool sending) {
    int64_t moved = 0;
    for (const UdpStream& stream : streams) {
        // Sending sums each stream's sent progress, and receiving sums its receiver's counts. Both
        // are atomic loads that other threads may still be updating.
        moved += sending ? stream.sent.bytes.load() : stream.receiver.counts().bytes.load();
    }
    return moved;
}
