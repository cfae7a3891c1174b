/*
 * Sizes and builds the sendmsg calls of a UDP sending phase: how many datagrams one call may
 * carry, the call itself with its optional segment-size and source-address ancillary data, and
 * which errors mean the kernel will not segment.
 */
#include "udp/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int batch_capacity(int size, int mtu, bool ipv4) {
    const int headers = ipv4 ? UDP_IPV4_HEADERS : UDP_IPV6_HEADERS;
    // An unknown MTU (0) also gives 1. Over IPv4 with mtu 1500, size 1472 fits (1472 + 28 = 1500)
    // and gives min(64, 65507 / 1472 = 44) = 44, while size 1473 gives 1.
    if (size <= 0 || mtu <= 0 || size + headers > mtu) {
        return 1;
    }
    // A size above the byte limit makes the quotient 0, which max turns into 1.
    return std::max(1, std::min(BATCH_MOST_DATAGRAMS, BATCH_MOST_BYTES / size));
}

int connected_path_mtu(int socket) {
#ifdef IPV6_MTU
    int mtu = 0;
    socklen_t length = sizeof mtu;
    // On failure the MTU stays unknown (0).
    if (getsockopt(socket, IPPROTO_IPV6, IPV6_MTU, &mtu, &length) == 0) {
        return mtu;
    }
#else
    (void)socket;
#endif
    return 0;
}

bool reached_over_ipv4(const sockaddr_in6& destination) {
    return IN6_IS_ADDR_V4MAPPED(&destination.sin6_addr);
}

ssize_t send_datagrams(int socket, const unsigned char* first, int size, int count,
                       const sockaddr_in6* destination, const in6_addr* source) {
#ifndef UDP_SEGMENT
    if (count > 1) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    iovec payload{const_cast<unsigned char*>(first), static_cast<size_t>(size) * count};
    alignas(cmsghdr) unsigned char
        control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in6*>(destination);
    message.msg_namelen = destination == nullptr ? 0 : sizeof *destination;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // Set to the whole buffer first so that CMSG_FIRSTHDR and CMSG_NXTHDR find room for the parts;
    // cut to what was used further down.
    message.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    size_t used = 0;
#ifdef UDP_SEGMENT
    if (count > 1) {
        part->cmsg_level = SOL_UDP;
        part->cmsg_type = UDP_SEGMENT;
        part->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment_size = static_cast<uint16_t>(size);
        memcpy(CMSG_DATA(part), &segment_size, sizeof segment_size);
        used += CMSG_SPACE(sizeof(uint16_t));
        part = CMSG_NXTHDR(&message, part);
    }
#endif
    if (source != nullptr) {
        in6_pktinfo from{};
        from.ipi6_addr = *source;
        part->cmsg_level = IPPROTO_IPV6;
        part->cmsg_type = IPV6_PKTINFO;
        part->cmsg_len = CMSG_LEN(sizeof from);
        memcpy(CMSG_DATA(part), &from, sizeof from);
        used += CMSG_SPACE(sizeof from);
    }
    // Only the parts written are passed; with none, no control buffer is passed at all.
    message.msg_controllen = used;
    if (used == 0) {
        message.msg_control = nullptr;
    }
    return sendmsg(socket, &message, 0);
}

bool segmentation_refused(int error) {
    return error == EINVAL || error == EIO || error == EMSGSIZE || error == ENOPROTOOPT ||
           error == EOPNOTSUPP;
}
