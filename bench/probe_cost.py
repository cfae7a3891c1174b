#!/usr/bin/env python3
"""Measures what one probe of flenko-exporter costs: its wall time beyond the two phases it
times, the exporter's own CPU (HTTP, the client's start, reading its JSON, the metrics)
and the flenko client's, per probe, through a veth link shaped to a few rates.

The exporter runs in one namespace, `flenko -s` in the other; probes go one after the other,
as a scrape would ask for them (curl with Prometheus's timeout header). CPU comes from the
exporter's /proc/PID/stat: its own time, and its waited-for children's (the clients).
Needs root, iproute2, curl and python3-prometheus-client. Writes its section of
docs/BENCHMARKS.md unless --no-write.
"""

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time

from benchmarks_md import publish
from harness import ROOT, Namespaces, inside, load_average, run, stop_process

HEADING = "## Prometheus exporter: the cost of a probe"
SERVER_ADDRESS = "fd00:de29::2"
CLIENT_ADDRESS = "fd00:de29::1"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, children's) CPU seconds of process pid."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime are fields 14 to 17; two are before the ")".
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return (utime + stime) / TICKS, (cutime + cstime) / TICKS


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def probe(nets, phase):
    """Wall seconds of one probe, from curl's side."""
    started = time.monotonic()
    answer = run(inside(nets.client, [
        "curl", "-sf", "-H", "X-Prometheus-Scrape-Timeout-Seconds: 30",
        f"http://[{CLIENT_ADDRESS}]:9870/probe?target={SERVER_ADDRESS}&time={phase:g}"]))
    seconds = time.monotonic() - started
    if "flenko_probe_success 1.0" not in answer.stdout:
        raise RuntimeError("a probe failed:\n" + answer.stdout)
    return seconds


def measure(nets, flenko, mbit, phase, count):
    nets.shape(mbit)
    server = subprocess.Popen(inside(nets.server, [flenko, "-s", "-t", f"--time={phase:g}"]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    exporter = subprocess.Popen(inside(nets.client, [
        "/usr/bin/python3", os.path.join(ROOT, "scripts", "flenko-exporter"),
        f"--listen=[{CLIENT_ADDRESS}]:9870", f"--targets={SERVER_ADDRESS}/128",
        f"--flenko={flenko}", f"--server-time={phase:g}"]), stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        probe(nets, phase)  # warms the exporter's imports and the path
        own_before, children_before = cpu_seconds(exporter.pid)
        walls = [probe(nets, phase) for _ in range(count)]
        own_after, children_after = cpu_seconds(exporter.pid)
        return {"mbit": mbit, "wall": statistics.median(walls),
                "beyond": statistics.median(walls) - 2 * phase,
                "own": (own_after - own_before) / count,
                "client": (children_after - children_before) / count,
                "rss": resident_kib(exporter.pid)}
    finally:
        stop_process(exporter)
        stop_process(server)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flenko", default=os.path.join(ROOT, "build", "flenko"))
    parser.add_argument("--rates", default="100,1000", help="Mbit/s of the link, comma-separated")
    parser.add_argument("--phase", type=float, default=2.0, help="seconds of each phase")
    parser.add_argument("--probes", type=int, default=5, help="probes per rate")
    parser.add_argument("--no-write", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root, for network namespaces")
    nets = Namespaces("cost", SERVER_ADDRESS, CLIENT_ADDRESS)
    rows = []
    try:
        nets.open()
        for mbit in (int(r) for r in args.rates.split(",")):
            rows.append(measure(nets, os.path.abspath(args.flenko), mbit, args.phase,
                                args.probes))
    finally:
        nets.close()
    lines = [HEADING, "",
             f"One TCP probe (block 32k, two phases of {args.phase:g} s) through a veth link "
             f"shaped with tbf; median wall time of {args.probes} probes as curl saw it, "
             "CPU per probe from the exporter's /proc stat (its own; its clients'), the "
             "exporter's resident memory after them. "
             f"{datetime.date.today()}, {platform.node()}, {os.cpu_count()} CPUs, "
             f"load {load_average():.1f}; `bench/probe_cost.py`.", "",
             "| Link | Probe, wall | Beyond the phases | Exporter CPU | Client CPU | Exporter RSS |",
             "|---|---|---|---|---|---|"]
    for row in rows:
        lines.append(f"| {row['mbit']} Mbit/s | {row['wall']:.2f} s | {row['beyond']:.3f} s | "
                     f"{row['own'] * 1000:.0f} ms | {row['client'] * 1000:.0f} ms | "
                     f"{row['rss'] / 1024:.0f} MiB |")
    publish(lines, not args.no_write)


if __name__ == "__main__":
    main()
