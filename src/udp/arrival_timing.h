// Timing a phase of datagrams by when they arrived.
#pragma once

#include <cstdint>

#include "core/phase/phase_watch.h"
#include "udp/udp_receiver.h"

// The ticks a receiving phase took, from the kernel's arrival times of its numbered datagrams
// rather than from the records around it, whose delays (a busy host, a slow control path) are
// no part of the link's rate: from the first arrival to the last, stretched by one datagram's
// share (n datagrams arrive over n - 1 gaps). Under --omit, from the start of watch, whose
// kept() then takes the omitted part off. record_ticks where the datagrams carry no numbers
// (a peer that does not number them) or too few tell a span.
int64_t arrival_ticks(const ArrivalSpan& arrivals, const PhaseWatch& watch, int64_t record_ticks);
