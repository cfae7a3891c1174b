/*
 * Takes up to RECEIVE_BATCH messages from the socket in one non-blocking recvmmsg call, drops
 * those not from the peer's address, and for every numbered datagram, each segment of a
 * kernel-coalesced train included, hands its sequence, send time and arrival time to the tally's
 * order and span before adding the counts. Each message scatters into its own header area, a
 * payload area all messages share, sized by shape(), and its own train area; gather_header reads a
 * later segment's header wherever it fell.
 */
#include "udp/receive_batch.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

#include "udp/datagram_batch.h"

namespace {

// What the kernel says of a message beside its bytes.
struct MessageNotes {
    int64_t received_nanoseconds = 0;  // 0: it did not say
    int segment = 0;                   // of a train; 0: a single datagram
};

// A part too short for its payload is skipped; a later matching part overwrites an earlier one.
MessageNotes read_notes(const msghdr& message) {
    MessageNotes notes;
    for (const cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(part))) {
#ifdef SO_TIMESTAMPNS
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS &&
            part->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
            notes.received_nanoseconds = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
        }
#endif
#ifdef UDP_GRO
        if (part->cmsg_level == SOL_UDP && part->cmsg_type == UDP_GRO &&
            part->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(&notes.segment, CMSG_DATA(part), sizeof notes.segment);
        }
#endif
    }
    return notes;
}

// Its port is not compared: a NAT may rewrite the port a client sends from, while its address
// is the control connection's.
bool from_peer(const msghdr& message, const sockaddr_in6& source,
               const std::optional<in6_addr>& peer) {
    // With no peer address known every message is rejected, and so is one whose source is not a
    // full IPv6 socket address.
    return peer && message.msg_namelen == sizeof source && source.sin6_family == AF_INET6 &&
           memcmp(&source.sin6_addr, &*peer, sizeof source.sin6_addr) == 0;
}

void note_arrival(DatagramSpan& span, int64_t received_nanoseconds) {
    if (span.numbered == 0) {
        span.first_nanoseconds = received_nanoseconds;
    }
    span.last_nanoseconds = received_nanoseconds;
    ++span.numbered;
}

}  // namespace

void DatagramTally::reset() {
    counts.datagrams.store(0, std::memory_order_relaxed);
    counts.bytes.store(0, std::memory_order_relaxed);
    order.reset();
    span = DatagramSpan{};
}

ReceiveBatch::ReceiveBatch(unsigned char* shared_buffer, unsigned char* train_areas)
    : shared(shared_buffer), trains(train_areas) {
    // Each message is wired once here to its own source, header, train area and control buffer.
    for (size_t i = 0; i < std::size(held); ++i) {
        Message& message = held[i];
        message.parts[0] = {message.header, DATAGRAM_HEADER_SIZE};
        message.parts[2] = {trains + i * TRAIN_ROOM, TRAIN_ROOM};
        messages[i].msg_hdr.msg_name = &message.source;
        messages[i].msg_hdr.msg_iov = message.parts;
        messages[i].msg_hdr.msg_iovlen = 3;
        messages[i].msg_hdr.msg_control = message.control;
    }
    shape(DATAGRAM_HEADER_SIZE);
}

void ReceiveBatch::shape(int32_t size) {
    // A negative size counts as 0; the clamp keeps the shared part between 0 and TEST_BUFFER_SIZE
    // less the header, so for a size in range a train's second datagram starts exactly at the
    // train area.
    const size_t block = std::clamp<size_t>(static_cast<size_t>(std::max(size, 0)),
                                            DATAGRAM_HEADER_SIZE, TEST_BUFFER_SIZE);
    for (Message& message : held) {
        message.parts[1] = {shared, block - DATAGRAM_HEADER_SIZE};
    }
}

// Copies the header bytes from offset on across part boundaries: one beginning 6 bytes before the
// end of parts[1] takes those 6 and the rest from parts[2]; bytes past the last part stay as the
// caller set them.
void ReceiveBatch::gather_header(size_t i, size_t offset, unsigned char* into) const {
    size_t from = 0;
    size_t gathered = 0;
    for (const iovec& part : held[i].parts) {
        while (gathered < DATAGRAM_HEADER_SIZE && offset + gathered < from + part.iov_len) {
            into[gathered] =
                static_cast<const unsigned char*>(part.iov_base)[offset + gathered - from];
            ++gathered;
        }
        from += part.iov_len;
    }
}

BatchTaken receive_batch(int socket, ReceiveBatch& batch, const std::optional<in6_addr>& peer,
                         DatagramTally& tally) {
    // recvmmsg overwrites these with the lengths each message used, so every call starts from full
    // sizes again.
    for (mmsghdr& message : batch.messages) {
        message.msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        message.msg_hdr.msg_controllen = sizeof ReceiveBatch::Message::control;
    }
    // Returns -1 when nothing waits or on error; the loop then runs no round and -1 is returned as
    // the count.
    const int received = recvmmsg(socket, batch.messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
    int64_t packets = 0;
    int64_t bytes = 0;
    int64_t batch_time = 0;
    for (int i = 0; i < received; ++i) {
        // Another host's datagrams (or a stale sender's), a train of them too, would make the
        // counts and the loss plainly wrong, even negative.
        if (!from_peer(batch.messages[i].msg_hdr, batch.held[i].source, peer)) {
            continue;
        }
        const size_t length = batch.messages[i].msg_len;
        const MessageNotes notes = read_notes(batch.messages[i].msg_hdr);
        // A train of 3000 bytes in 1400-byte segments counts (3000 + 1399) / 1400 = 3 datagrams.
        packets += datagrams_in_train(static_cast<int64_t>(length), notes.segment);
        bytes += static_cast<int64_t>(length);
        const size_t step = notes.segment > 0 ? static_cast<size_t>(notes.segment) : length;
        for (size_t at = 0; at < length; at += step) {
            unsigned char gathered[DATAGRAM_HEADER_SIZE]{};
            const unsigned char* start = batch.held[i].header;
            if (at > 0) {
                batch.gather_header(static_cast<size_t>(i), at, gathered);
                start = gathered;
            }
            const std::optional<DatagramHeader> header =
                read_datagram_header(start, std::min(step, length - at));
            if (!header) {
                continue;
            }
            // Without a kernel stamp, one clock read serves every datagram of the call, taken only
            // at the first header that needs it.
            if (notes.received_nanoseconds == 0 && batch_time == 0) {
                batch_time = real_time_nanoseconds();
            }
            const int64_t arrival =
                notes.received_nanoseconds != 0 ? notes.received_nanoseconds : batch_time;
            tally.order.arrived(header->sequence, header->sent_nanoseconds, arrival);
            note_arrival(tally.span, arrival);
        }
    }
    if (packets > 0) {
        tally.counts.datagrams.fetch_add(packets, std::memory_order_relaxed);
        tally.counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    // The second member is true when the datagrams counted outnumber the messages returned, which
    // only a train of two or more can cause.
    return {received, packets > received};
}
