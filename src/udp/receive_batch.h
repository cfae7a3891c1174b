// Taking a batch of datagrams in one call and counting what they tell.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>

#include "core/phase/phase_progress.h"
#include "core/phase/test_buffer.h"
#include "udp/datagram_header.h"
#include "udp/datagram_order.h"

constexpr int RECEIVE_BATCH = 64;
// Room for the rest of the largest train the kernel hands over in one message (UDP_GRO).
constexpr size_t TRAIN_ROOM = TEST_BUFFER_SIZE;

// When the first and the last numbered datagrams of a phase reached the host, on the real-time
// clock the kernel stamps them with.
struct DatagramSpan {
    int64_t numbered = 0;  // datagrams that carried a header
    int64_t first_nanoseconds = 0;
    int64_t last_nanoseconds = 0;
};

// What the datagrams of one phase add up to at a receiver.
struct DatagramTally {
    PhaseProgress counts;  // read by other threads while the phase runs
    DatagramOrder order;
    DatagramSpan span;

    void reset();
};

// Every datagram that is waiting, up to a batch, in one call. Each one's first bytes land in
// a header area of its own, where its sequence number and send time are read; the rest of a
// phase's block in the one shared buffer, as every datagram's does, never looked at; what
// lies beyond a block, the further datagrams of a train, in a train area of the message's own,
// where each one's header is read too. Datagrams then stay in the few bytes the shared buffer
// keeps hot, however many a call takes, and a train's headers are never overwritten by the
// messages after it.
struct ReceiveBatch {
    struct Message {
        sockaddr_in6 source;
        unsigned char header[DATAGRAM_HEADER_SIZE];
        iovec parts[3];
        // Room for the kernel's receive time and a train's segment size.
        alignas(
            cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int))];
    };
    Message held[RECEIVE_BATCH]{};
    mmsghdr messages[RECEIVE_BATCH]{};
    unsigned char* shared;
    unsigned char* trains;  // RECEIVE_BATCH areas of TRAIN_ROOM bytes

    ReceiveBatch(unsigned char* shared_buffer, unsigned char* train_areas);

    // Blocks of size bytes from now on: a train of them then has its second datagram, and
    // every one after it, in its train area.
    void shape(int32_t size);

    // The header bytes at offset into message i's bytes, gathered from its parts into into;
    // the bytes there when they lie in the shared buffer, which later messages overwrite,
    // which only a train of datagrams shorter than the phase's blocks has.
    void gather_header(size_t i, size_t offset, unsigned char* into) const;
};

// What one call took in.
struct BatchTaken {
    int messages = 0;  // what recvmmsg returns
    bool trains = false;
};

// Receives what is waiting on socket, up to a batch, without waiting, and adds to tally what
// came from peer's address (nobody's when empty): a train as the datagrams it holds.
BatchTaken receive_batch(int socket, ReceiveBatch& batch, const std::optional<in6_addr>& peer,
                         DatagramTally& tally);
