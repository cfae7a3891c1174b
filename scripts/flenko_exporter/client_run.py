"""One FLENKO client run, held to a deadline, and why it failed where it did.

The client's text lines (on standard error with --json) are watched as they come: its
interval lines tell whether the server ever took part. A server busy with another client
still completes the handshake of the control connection from its listen queue, so the
client connects and then waits: a TCP client fills the socket buffers, and its sending
phase overruns its length while nothing at all is received; a UDP client waits for the
server's answer and times nothing. Either is told apart from a slow path that way.
"""

import collections
import dataclasses
import json
import os
import re
import signal
import subprocess
import threading
import time

REASONS = ("refused", "unreachable", "busy", "timeout", "failed", "error", "unreadable")

_INTERVAL = re.compile(r"^\[\s*\S+ (?P<direction>Tx|Rx)\]\s+[0-9.]+-\s*(?P<end>[0-9.]+) s")
# A sending phase that lasts this much longer than asked never got its last block out.
_STALLED_SECONDS = 1.0


@dataclasses.dataclass
class ClientOutcome:
    document: dict | None
    reason: str | None  # one of REASONS; None when every phase was measured
    detail: str  # for the log


class _Watch:
    """What the client's text lines said so far."""

    def __init__(self):
        self.connected_at = None
        self.tx_seconds = 0.0
        self.received = False
        self.last_lines = collections.deque(maxlen=4)

    def read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip()
            if not line:
                continue
            self.last_lines.append(line)
            if line.endswith("connection established.") and self.connected_at is None:
                self.connected_at = time.monotonic()
            match = _INTERVAL.match(line)
            if match is not None:
                if match["direction"] == "Tx":
                    self.tx_seconds = max(self.tx_seconds, float(match["end"]))
                else:
                    self.received = True


def _kept_waiting(watch, tx_time):
    """Connected, and the server never took part: nothing received, and the sending phase
    overran its length (TCP) or never began though it would have ended by now (UDP)."""
    if watch.connected_at is None or watch.received:
        return False
    if watch.tx_seconds > 0:
        return watch.tx_seconds >= tx_time + _STALLED_SECONDS
    return time.monotonic() - watch.connected_at >= tx_time + _STALLED_SECONDS


def client_argv(flenko, request, address, tx_time):
    # Intervals only to learn, as the run goes, whether the server takes data.
    interval = max(0.1, min(0.5, tx_time))
    argv = [flenko, "-t" if request.protocol == "tcp" else "-u", "-b", str(request.block),
            "-p", str(request.port), f"--time={tx_time:.3f}", f"--interval={interval:.3f}",
            "--json"]
    if request.parallel is not None:
        argv.append(f"--parallel={request.parallel}")
    if request.latency:
        argv.append("--latency")
    return argv + [address]


def _phases(document):
    for result in document["results"]:
        for direction in ("tx", "rx"):
            yield result.get(direction)


def _judge(document, watch):
    if not document.get("completed"):
        if watch.connected_at is None:
            refused = any("refused" in line for line in watch.last_lines)
            return "refused" if refused else "unreachable"
        return "failed"
    if any(phase is None or phase.get("failed") for phase in _phases(document)):
        return "failed"
    return None


def _read_document(text):
    document = json.loads(text)
    if not isinstance(document, dict) or document.get("program") != "flenko" or \
            not isinstance(document.get("results"), list):
        raise ValueError("not a FLENKO client's document")
    for result in document["results"]:
        if not isinstance(result, dict) or not isinstance(result.get("block_size"), int) or \
                any(not isinstance(result.get(key), (dict, type(None))) for key in ("tx", "rx")):
            raise ValueError("a result without a block size and two phases")
    return document


def run_client(argv, tx_time, deadline):
    """Runs argv until it ends or deadline (time.monotonic()) passes, then kills it. tx_time:
    how long after connecting the sending phase should be over."""
    watch = _Watch()
    output = []
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
    except OSError as error:
        return ClientOutcome(None, "error", f"{argv[0]}: {error.strerror}")
    readers = [threading.Thread(target=watch.read, args=(process.stderr,), daemon=True),
               threading.Thread(target=lambda: output.append(process.stdout.read()),
                                daemon=True)]
    for reader in readers:
        reader.start()
    try:
        process.wait(timeout=max(0.0, deadline - time.monotonic()))
        killed = False
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        killed = True
    for reader in readers:
        reader.join()
    process.stdout.close()
    process.stderr.close()
    last = watch.last_lines[-1] if watch.last_lines else "no output"
    if killed:
        if _kept_waiting(watch, tx_time):
            return ClientOutcome(None, "busy", "the server took no data: serving another client")
        return ClientOutcome(None, "timeout", f"stopped at the scrape's deadline; last: {last}")
    if process.returncode != 0:
        return ClientOutcome(None, "error", f"exit status {process.returncode}: {last}")
    try:
        document = _read_document(output[0] if output else b"")
    except ValueError as error:
        return ClientOutcome(None, "unreadable", f"{error}; last: {last}")
    reason = _judge(document, watch)
    detail = "" if reason is None else f"{document.get('ended_early') or 'a phase failed'}; " \
                                       f"last: {last}"
    return ClientOutcome(document, reason, detail)
