"""The query of GET /probe, checked: each bad parameter is named in the HTTP 400 answer."""

import dataclasses
import math
import re
import urllib.parse

from flenko_exporter import target_check

# The client's own bounds.
MIN_PHASE_SECONDS = 0.1
MAX_BLOCK = 65536
MAX_PARALLEL = 128

# One size per probe: a probe's length is its phases', and the scrape timeout bounds it.
# TCP's largest size by default; UDP's 1 KiB datagram is not fragmented on a 1500-byte path.
DEFAULT_BLOCK = {"tcp": 32768, "udp": 1024}

_BLOCK = re.compile(r"^([0-9]{1,6})(k?)$")


class BadParameter(Exception):
    def __init__(self, name, why):
        super().__init__(f"bad parameter {name}: {why}")
        self.name = name


@dataclasses.dataclass(frozen=True)
class Slot:
    """The probe runs only within window index of count equal windows of each cycle."""
    index: int
    count: int
    cycle: float

    def width(self):
        return self.cycle / self.count


@dataclasses.dataclass(frozen=True)
class ProbeRequest:
    host: str
    port: int
    protocol: str = "tcp"
    block: int = 32768
    time: float | None = None  # the sending phase's length; None: the exporter picks
    parallel: int | None = None
    latency: bool = False
    slot: Slot | None = None


def _number(name, text, low, high, kind=float):
    try:
        value = kind(text)
    except ValueError:
        what = "a whole number" if kind is int else "a number"
        raise BadParameter(name, f"{text!r} is not {what}") from None
    if not math.isfinite(value) or not low <= value <= high:
        raise BadParameter(name, f"{text} is not {low} to {high}")
    return value


def _block(text):
    match = _BLOCK.match(text)
    if match is None:
        raise BadParameter("block", f"{text!r} is not a size such as 1024 or 8k")
    size = int(match[1]) * (1024 if match[2] else 1)
    if not 1 <= size <= MAX_BLOCK:
        raise BadParameter("block", f"{text} is not 1 to {MAX_BLOCK} bytes")
    return size


def _slot(values):
    given = [name for name in ("slot", "slots", "cycle") if name in values]
    if not given:
        return None
    for name in ("slot", "slots", "cycle"):
        if name not in values:
            raise BadParameter(name, f"missing: {', '.join(given)} needs slot, slots and cycle")
    count = _number("slots", values["slots"], 1, 100000, int)
    index = _number("slot", values["slot"], 0, count - 1, int)
    cycle = _number("cycle", values["cycle"], 1, 86400)
    return Slot(index, count, cycle)


def parse_probe_query(query, max_time):
    """A ProbeRequest from the query string; BadParameter names the first bad parameter."""
    try:
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=bool(query),
                                       max_num_fields=32)
    except ValueError:
        raise BadParameter("query", "not a query string") from None
    values = {}
    for name, value in pairs:
        if name not in ("target", "protocol", "block", "time", "parallel", "latency", "slot",
                        "slots", "cycle"):
            raise BadParameter(name, "unknown parameter")
        if name in values:
            raise BadParameter(name, "given twice")
        values[name] = value
    if "target" not in values or not values["target"]:
        raise BadParameter("target", "missing")
    try:
        host, port = target_check.split_target(values["target"])
    except ValueError as error:
        raise BadParameter("target", str(error)) from None
    protocol = values.get("protocol", "tcp")
    if protocol not in ("tcp", "udp"):
        raise BadParameter("protocol", f"{protocol!r} is neither tcp nor udp")
    block = _block(values["block"]) if "block" in values else DEFAULT_BLOCK[protocol]
    time = None
    if "time" in values:
        time = _number("time", values["time"], MIN_PHASE_SECONDS, max_time)
    parallel = None
    if "parallel" in values:
        parallel = _number("parallel", values["parallel"], 1, MAX_PARALLEL, int)
    latency = values.get("latency", "0")
    if latency not in ("0", "1"):
        raise BadParameter("latency", f"{latency!r} is neither 0 nor 1")
    return ProbeRequest(host=host, port=port, protocol=protocol, block=block, time=time,
                        parallel=parallel, latency=latency == "1", slot=_slot(values))
