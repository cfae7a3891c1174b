"""One probe from start to figures: its window of the schedule, its turn at the server, its
phase lengths and the client run, all within the scrape's timeout."""

import dataclasses
import threading
import time

from flenko_exporter import budget
from flenko_exporter.client_run import ClientOutcome, client_argv, run_client
from flenko_exporter.probe_request import MIN_PHASE_SECONDS


@dataclasses.dataclass
class ProbeResult:
    outcome: ClientOutcome
    seconds: float
    started: float  # wall clock, when the client started; None where it never did
    ended: float


class ServerTurns:
    """One probe at a time per server (address and port): two would distort each other."""

    def __init__(self):
        self._guard = threading.Lock()
        self._locks = {}

    def lock_for(self, address, port):
        with self._guard:
            return self._locks.setdefault((address, port), threading.Lock())


def run_probe(request, address, flenko, limits, turns, timeout):
    """Probes address for request; timeout is the seconds this probe may take in all."""
    begun = time.monotonic()
    deadline = begun + timeout

    def result(reason, detail, document=None, started=None):
        now = time.monotonic()
        return ProbeResult(ClientOutcome(document, reason, detail), now - begun, started,
                           time.time())

    shortest = budget.shortest_probe(limits, request.time, MIN_PHASE_SECONDS, request.latency)
    end = deadline
    if request.slot is not None:
        window = budget.window_after(time.time(), request.slot, shortest)
        if window is None:
            return result("timeout", f"a probe of {shortest:.1f} s does not fit a slot of "
                                     f"{request.slot.width():.1f} s")
        opening, closing = window
        wait = opening - time.time()
        if time.monotonic() + wait + shortest > deadline:
            return result("timeout", f"slot {request.slot.index} opens in {wait:.1f} s, too late "
                                     f"for the scrape timeout of {timeout:.1f} s")
        time.sleep(max(0.0, wait))
        end = min(deadline, time.monotonic() + closing - time.time())
    lock = turns.lock_for(address, request.port)
    if not lock.acquire(timeout=max(0.0, end - shortest - time.monotonic())):
        return result("busy", "another probe of this server did not end in time")
    try:
        now = time.monotonic()
        tx_time = budget.sending_time(limits, request.time, now, end, MIN_PHASE_SECONDS,
                                      request.latency)
        if tx_time is None:
            return result("timeout", f"{end - now:.1f} s left cannot hold the server's "
                                     f"{limits.server_time:g} s phase and one of ours")
        started = time.time()
        # Stopped at its window's end, if it overran: the next slot's probes are due.
        # The idle path's second of latency probes comes before anything is timed.
        waits = tx_time + (budget.LATENCY_IDLE_SECONDS if request.latency else 0.0)
        outcome = run_client(client_argv(flenko, request, address, tx_time), waits, end)
        return result(outcome.reason, outcome.detail, outcome.document, started)
    finally:
        lock.release()
