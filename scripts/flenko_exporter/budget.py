"""How long a probe may last and when it may start, so that it ends within the scrape
timeout and, given a slot, within its window of the schedule.

A probe is the client's sending phase (its --time), the server's sending phase (the
server's own --time, which the client cannot change) and a little start-up and hand-over
around them: ALLOWANCE seconds; with --latency also a second of probes over the idle path
before the phases.
"""

import dataclasses
import math

ALLOWANCE = 0.5
LATENCY_IDLE_SECONDS = 1.0


@dataclasses.dataclass(frozen=True)
class Limits:
    server_time: float  # the length of the phases the servers send
    max_time: float  # the longest sending phase a probe may ask for


def probe_seconds(tx_time, server_time, latency=False):
    return tx_time + server_time + ALLOWANCE + (LATENCY_IDLE_SECONDS if latency else 0.0)


def shortest_probe(limits, asked_time, min_phase, latency=False):
    return probe_seconds(asked_time if asked_time is not None else min_phase,
                         limits.server_time, latency)


def window_after(now, slot, need):
    """(start, end) of the first stretch of slot's window, from now on, that holds need
    seconds; None where need is longer than a window."""
    width = slot.width()
    if need > width:
        return None
    first = math.floor(now / slot.cycle) * slot.cycle + slot.index * width
    for opening in (first - slot.cycle, first, first + slot.cycle):
        start = max(now, opening)
        if start + need <= opening + width:
            return start, opening + width
    raise AssertionError("a window of each cycle holds need")  # need <= width


def sending_time(limits, asked_time, now, end, min_phase, latency=False):
    """The sending phase's length for a probe that starts now and must end by end: the one
    asked for, or by default as long as the server's (at most max_time), shortened to fit;
    None where even the shortest does not fit."""
    room = end - now - probe_seconds(0.0, limits.server_time, latency)
    if asked_time is not None:
        return asked_time if asked_time <= room else None
    chosen = min(limits.server_time, limits.max_time, room)
    return chosen if chosen >= min_phase else None


def worst_scrape_seconds(slot_width, need, cycle):
    """The longest a scrape of a slotted probe can take: arriving just too late for its
    window, it waits for the next one."""
    return cycle - slot_width + 2 * need
