"""Every ordered pair of a list of hosts, in slots that keep probes of one server apart.

Each slot holds probes of disjoint pairs of hosts: no host serves two probes, nor probes
while it serves, so no host's link carries two probes at once whatever their phases. The
unordered pairs fall into rounds of disjoint pairs (the circle method of round-robin
tournaments: n - 1 rounds for n even, n for n odd), and each round into two slots, one per
direction of probing. The scrape interval is cut into as many equal windows; an exporter
starts a probe only within its slot's window (budget.window_after), so the schedule holds
whatever offset Prometheus gives each scrape, on hosts whose clocks agree (NTP) to well
within a window.
"""

import dataclasses
import ipaddress

from flenko_exporter import budget


class PlanError(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class Host:
    name: str
    address: str  # as Prometheus and the exporter take it: a name, IPv4 or [IPv6]


def parse_host(text):
    """NAME=ADDRESS or ADDRESS (named after itself)."""
    name, _, address = text.rpartition("=")
    address = address.strip()
    if not address:
        raise PlanError(f"{text!r}: give NAME=ADDRESS or ADDRESS")
    try:
        if ipaddress.ip_address(address.strip("[]")).version == 6:
            address = f"[{address.strip('[]')}]"
    except ValueError:
        pass
    return Host(name.strip() or address.strip("[]"), address)


@dataclasses.dataclass(frozen=True)
class Plan:
    interval: float
    slots: int
    probe_seconds: float  # the longest a probe lasts
    worst_scrape: float  # the longest a scrape waits and probes

    def slot_width(self):
        return self.interval / self.slots


def slot_count(host_count):
    return 2 * (host_count - 1 if host_count % 2 == 0 else host_count)


def make_plan(host_count, interval, server_time, tx_time, timeout_offset, latency=False):
    if host_count < 2:
        raise PlanError("a mesh needs two hosts or more")
    slots = slot_count(host_count)
    width = interval / slots
    need = budget.probe_seconds(tx_time, server_time, latency)
    worst = budget.worst_scrape_seconds(width, need, interval)
    if worst > interval - timeout_offset:
        # need <= (width - offset) / 2 makes the worst scrape fit its timeout.
        shortest = slots * (2 * need + timeout_offset)
        raise PlanError(f"{host_count} hosts need {slots} slots of at least "
                        f"{2 * need + timeout_offset:g} s (twice a probe of {need:g} s and "
                        f"the timeout offset): an interval of {shortest:g} s or more, or "
                        "shorter phases")
    return Plan(interval, slots, need, worst)


def rounds(count):
    """Lists of disjoint pairs (a, b) of indexes below count, every pair in one of them."""
    players = count if count % 2 == 0 else count + 1  # the last sits out where count is odd
    turning = players - 1
    made = []
    for r in range(turning):
        pairs_of_round = [(r, turning)] + [((r + i) % turning, (r - i) % turning)
                                           for i in range(1, players // 2)]
        made.append([pair for pair in pairs_of_round if max(pair) < count])
    return made


def pairs(hosts):
    """(slot, source, target) of every ordered pair: round r's pairs a-b probed a to b in
    slot 2r and b to a in slot 2r + 1."""
    names = [host.name for host in hosts]
    if len(set(names)) != len(names):
        raise PlanError("two hosts have one name")
    made = []
    for r, round_pairs in enumerate(rounds(len(hosts))):
        made += [(2 * r, hosts[a], hosts[b]) for a, b in round_pairs]
        made += [(2 * r + 1, hosts[b], hosts[a]) for a, b in round_pairs]
    return made
