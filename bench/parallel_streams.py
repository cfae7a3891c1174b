#!/usr/bin/env python3
"""Measures runs over several TCP streams (--parallel): FLENKO against iperf3 -P over
loopback; FLENKO alone through a long path, where one stream is bound by its window; and one
FLENKO stream against the bare loop (bench/bare_loop.cpp) at three block sizes.

Runs alternate, so drift of the machine weighs on every tool alike; figures are medians.
Like with like: a sending direction is the sender's own figure for both tools (FLENKO's Tx,
iperf3's sum_sent), a receiving one the receiver's (FLENKO's Rx, iperf3 -R's sum_received).
iperf3 runs with FLENKO's default buffers (-w 128K) and TCP_NODELAY (-N), as FLENKO's
client. Needs root and a build with -DFLENKO_BENCH=ON; iperf3 3.21 from
../shared/peers/build-iperf3.sh (path in $IPERF3_321) and Debian's iperf3, each left out
where missing. Writes its section of docs/BENCHMARKS.md unless --no-write.
"""

import argparse
import datetime
import json
import os
import platform
import random
import statistics
import subprocess

from benchmarks_md import publish
from harness import ROOT, Server, inside, run, stop_process

HEADING = "## Parallel streams"
CLIENT_NS = "flenko-par-client"
SERVER_NS = "flenko-par-server"
SERVER_ADDRESS = "fd00:de1a::2"
MIB = 1024**2
DEFAULT_IPERF3_321 = os.path.expanduser("~/.cache/flenko-peers/iperf-3.21/install/bin/iperf3")


def flenko_rates(flenko, namespace, server, port, size, streams, seconds):
    """(tx, rx) in bytes per second, and each phase's Jain index."""
    argv = [flenko, "-t", "-b", str(size), "-p", str(port), f"--time={seconds}", "--json"]
    argv += [f"--parallel={streams}"] if streams > 1 else []
    result = json.loads(run(inside(namespace, argv + [server])).stdout)["results"][0]
    return ((result["tx"]["bytes_per_second"], result["rx"]["bytes_per_second"]),
            (result["tx"].get("jain_index"), result["rx"].get("jain_index")))


def iperf3_rates(iperf3, port, size, streams, seconds):
    rates = []
    for reverse in (False, True):
        argv = [iperf3, "-c", "::1", "-p", str(port), "-l", str(size), "-w", "128K", "-N",
                "-P", str(streams), "-t", str(seconds), "-J"] + (["-R"] if reverse else [])
        end = json.loads(run(argv).stdout)["end"]
        figure = end["sum_received"] if reverse else end["sum_sent"]
        rates.append(figure["bits_per_second"] / 8)
    return tuple(rates)


def flenko_udp(flenko, port, size, streams, seconds):
    """((tx, rx) in bytes per second that arrived, (tx, rx) loss in percent)."""
    argv = [flenko, "-u", "-b", str(size), "-p", str(port), f"--time={seconds}", "--json",
            f"--parallel={streams}", "::1"]
    result = json.loads(run(argv).stdout)["results"][0]
    return ((result["tx"]["bytes_per_second"], result["rx"]["bytes_per_second"]),
            (result["tx"]["loss_percent"], result["rx"]["loss_percent"]))


def iperf3_udp(iperf3, port, size, streams, seconds):
    rates, losses = [], []
    for reverse in (False, True):
        argv = [iperf3, "-c", "::1", "-p", str(port), "-u", "-b", "0", "-l", str(size),
                "-w", "128K", "-P", str(streams), "-t", str(seconds), "-J"]
        end = json.loads(run(argv + (["-R"] if reverse else [])).stdout)["end"]
        received = end["sum_received"]
        rates.append(received["bytes"] / received["seconds"])
        losses.append(end["sum"].get("lost_percent", float("nan")))
    return tuple(rates), tuple(losses)


def udp_section(args, flenko, peers):
    """Over loopback: a UDP client over several streams binds no fixed port, so it runs on
    the server's host. Rates count what arrived."""
    sizes, counts = (8192, 32768), (1, 2, 4, 8)
    port = args.port + 300
    servers = [Server([flenko, "-s", "-u", "-p", str(port)])]
    for i, (_, path) in enumerate(peers):
        servers.append(Server([path, "-s", "-p", str(port + 10 * (i + 1))]))
    cells = {}
    try:
        for size in sizes:
            for streams in counts:
                cell = cells.setdefault((size, streams), {"flenko": [], **{n: [] for n, _ in peers}})
                for rep in range(args.udp_reps):
                    # One stream is the plain dialogue, which binds the UDP port the server
                    # holds: two streams' figures stand for it only from two.
                    if streams > 1:
                        cell["flenko"].append(flenko_udp(flenko, port, size, streams,
                                                         args.seconds))
                    for i, (name, path) in enumerate(peers):
                        cell[name].append(iperf3_udp(path, port + 10 * (i + 1), size, streams,
                                                     args.seconds))
                print(f"udp {size} x{streams} done", flush=True)
    finally:
        for server in servers:
            server.stop()
    names = ["flenko"] + [n for n, _ in peers]
    lines = ["| datagram | streams | " + " | ".join(
        f"{n} {d} (loss)" for d in ("Tx", "Rx") for n in names) + " |",
        "|" + "---|" * (2 + 2 * len(names))]
    for (size, streams), cell in cells.items():
        cells_text = []
        for d in (0, 1):
            for n in names:
                if not cell[n]:
                    cells_text.append("–")
                    continue
                rate = statistics.median(r[0][d] for r in cell[n])
                loss = statistics.median(r[1][d] for r in cell[n])
                cells_text.append(f"{rate / MIB:.0f} ({loss:.0f} %)")
        lines.append(f"| {size // 1024} KiB | {streams} | " + " | ".join(cells_text) + " |")
    return lines


def iperf3_version(iperf3):
    return run([iperf3, "--version"]).stdout.split("\n")[0].split(" (")[0]


def loopback_section(args, flenko, peers):
    sizes, counts = (8192, 32768), (1, 2, 4, 8)
    port = args.port
    servers = [Server([flenko, "-s", "-t", "-p", str(port)])]
    for i, (_, path) in enumerate(peers):
        servers.append(Server([path, "-s", "-p", str(port + 10 * (i + 1))]))
    rates = {}
    try:
        for size in sizes:
            for streams in counts:
                cell = rates.setdefault((size, streams), {"flenko": [], **{n: [] for n, _ in peers}})
                for rep in range(args.reps):
                    cell["flenko"].append(
                        flenko_rates(flenko, None, "::1", port, size, streams, args.seconds)[0])
                    for i, (name, path) in enumerate(peers):
                        cell[name].append(iperf3_rates(path, port + 10 * (i + 1), size, streams,
                                                       args.seconds))
                print(f"loopback {size} x{streams} done", flush=True)
    finally:
        for server in servers:
            server.stop()
    names = ["flenko"] + [n for n, _ in peers]
    header = "| block | streams | " + " | ".join(
        f"{n} {d}" for d in ("Tx", "Rx") for n in names)
    if peers:
        header += f" | ÷ {peers[0][0]} Tx | ÷ {peers[0][0]} Rx"
    lines = [header + " |", "|" + "---|" * (2 + 2 * len(names) + (2 if peers else 0))]
    for (size, streams), cell in rates.items():
        median = {n: [statistics.median(r[d] for r in cell[n]) for d in (0, 1)] for n in names}
        row = f"| {size // 1024} KiB | {streams} | " + " | ".join(
            f"{median[n][d] / MIB:.0f}" for d in (0, 1) for n in names)
        if peers:
            first = peers[0][0]
            row += " | " + " | ".join(f"{median['flenko'][d] / median[first][d]:.2f}"
                                      for d in (0, 1))
        lines.append(row + " |")
    return lines


def delay_section(args, flenko):
    counts = (1, 2, 4, 8)
    path = subprocess.Popen(
        [os.path.join(args.build, "flenko_delay_path"), "--client", CLIENT_NS, "--server",
         SERVER_NS, "--rtt-ms", str(args.rtt_ms), "--rate-mbit", str(args.rate_mbit)],
        stdout=subprocess.PIPE, text=True)
    if path.stdout.readline().strip() != "ready":
        raise RuntimeError("the delay path did not come up")
    port = args.port + 100
    server = Server(inside(SERVER_NS, [flenko, "-s", "-t", "-p", str(port)]))
    rates = {n: [] for n in counts}
    fairness = {n: [] for n in counts}
    try:
        for rep in range(args.delay_reps):
            for streams in counts:
                pair, jain = flenko_rates(flenko, CLIENT_NS, SERVER_ADDRESS, port, 32768,
                                          streams, args.delay_seconds)
                rates[streams].append(pair)
                fairness[streams].append(jain)
            print(f"delay path rep {rep + 1}/{args.delay_reps} done", flush=True)
    finally:
        server.stop()
        stop_process(path)
    one = [statistics.median(r[d] for r in rates[1]) for d in (0, 1)]
    lines = ["| streams | Tx | ÷ one stream | Jain Tx (lowest) | Rx | ÷ one stream | "
             "Jain Rx (lowest) |", "|---|---|---|---|---|---|---|"]
    for streams in counts:
        med = [statistics.median(r[d] for r in rates[streams]) for d in (0, 1)]
        lows = []
        for d in (0, 1):
            values = [j[d] for j in fairness[streams] if j[d] is not None]
            lows.append(f"{min(values):.3f}" if values else "–")
        lines.append(f"| {streams} | {med[0] / MIB:.2f} | {med[0] / one[0]:.2f} | {lows[0]} | "
                     f"{med[1] / MIB:.2f} | {med[1] / one[1]:.2f} | {lows[1]} |")
    return lines


def single_section(args, flenko):
    bare = os.path.join(args.build, "bare_loop")
    port = args.port + 200
    server = Server([flenko, "-s", "-t", "-p", str(port)])
    sizes = (1024, 8192, 32768)
    rates = {s: {"flenko": [], "sleep": [], "nap": []} for s in sizes}
    try:
        for rep in range(args.reps):
            for size in sizes:
                rates[size]["flenko"].append(
                    flenko_rates(flenko, None, "::1", port, size, 1, args.seconds)[0])
                for mode in ("sleep", "nap"):
                    rates[size][mode].append(
                        float(run([bare, str(size), str(args.seconds), mode]).stdout))
            print(f"single stream rep {rep + 1}/{args.reps} done", flush=True)
    finally:
        server.stop()
    lines = ["| block | bare loop, receiver sleeps | bare loop, receiver naps | FLENKO Tx | "
             "FLENKO Rx | Tx ÷ best bare | Rx ÷ best bare |", "|---|---|---|---|---|---|---|"]
    for size in sizes:
        sleep = statistics.median(rates[size]["sleep"])
        nap = statistics.median(rates[size]["nap"])
        tx = statistics.median(r[0] for r in rates[size]["flenko"])
        rx = statistics.median(r[1] for r in rates[size]["flenko"])
        best = max(sleep, nap)
        lines.append(f"| {size // 1024} KiB | {sleep / MIB:.0f} | {nap / MIB:.0f} | "
                     f"{tx / MIB:.0f} | {rx / MIB:.0f} | {tx / best:.2f} | {rx / best:.2f} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--reps", type=int, default=5, help="alternating runs over loopback (5)")
    parser.add_argument("--seconds", type=float, default=3, help="phase length over loopback (3)")
    parser.add_argument("--delay-reps", type=int, default=3)
    parser.add_argument("--delay-seconds", type=float, default=6)
    parser.add_argument("--rtt-ms", type=float, default=20.0)
    parser.add_argument("--rate-mbit", type=float, default=500.0)
    parser.add_argument("--udp-reps", type=int, default=3)
    parser.add_argument("--sections", default="loopback,udp,delay,single")
    parser.add_argument("--port", type=int, default=random.randrange(40000, 50000, 1000))
    parser.add_argument("--no-write", action="store_true")
    args = parser.parse_args()
    flenko = os.path.join(args.build, "flenko")
    peers = []
    for name, path in (("iperf3 3.21", os.environ.get("IPERF3_321", DEFAULT_IPERF3_321)),
                       ("iperf3 3.12", "/usr/bin/iperf3")):
        if os.access(path, os.X_OK):
            peers.append((name, path))
    sections = args.sections.split(",")
    lines = [
        HEADING,
        "",
        f"`bench/parallel_streams.py`, {datetime.date.today()}, {platform.node()} "
        f"({os.cpu_count()} CPUs, {platform.release()}); medians in MiB/s. Peers: "
        + (", ".join(f"{iperf3_version(p)} ({p})" for _, p in peers) or "none") + ".",
    ]
    if "loopback" in sections:
        lines += ["", f"TCP over loopback, {args.reps} alternating runs of {args.seconds:g}-second "
                  "phases; FLENKO `--parallel=N` against iperf3 `-P N`:", ""]
        lines += loopback_section(args, flenko, peers)
    if "udp" in sections:
        lines += ["", f"UDP over loopback, unpaced (iperf3 `-b 0`), {args.udp_reps} alternating "
                  f"runs of {args.seconds:g}-second phases; what arrived, in MiB/s, and the "
                  "share lost. FLENKO's client over one stream binds the server's UDP port, so "
                  "it has no row here:", ""]
        lines += udp_section(args, flenko, peers)
    if "delay" in sections:
        lines += ["", f"Through the delay path (`flenko_delay_path`), {args.rtt_ms:g} ms round "
                  f"trip capped at {args.rate_mbit:g} Mbit/s, default windows, 32 KiB blocks, "
                  f"{args.delay_reps} runs of {args.delay_seconds:g}-second phases; Jain's index "
                  "the lowest of the runs:", ""]
        lines += delay_section(args, flenko)
    if "single" in sections:
        lines += ["", f"One stream over loopback against the bare loop (`bench/bare_loop.cpp`: "
                  "one thread sends blocks back to back, one reads them a block at a time, "
                  "128 KiB buffers, the receiver sleeping in recv or napping 10 µs as FLENKO's "
                  f"does), {args.reps} alternating runs of {args.seconds:g} seconds:", ""]
        lines += single_section(args, flenko)
    lines += [
        "",
        "Over loopback on a machine of few cores, every stream's sender and receiver, of both "
        "processes, share those cores: beyond two streams the sum is what the cores carry, not "
        "the streams, and tools differ by how little they spend per block. FLENKO's receivers "
        "of several streams sleep on their sockets rather than nap (a napping receiver takes "
        "the core from another stream's sender); napping, two streams of 8 KiB blocks went "
        "12 % slower. Through the delay path one stream is bound by its window (128 KiB per "
        "round trip), so N streams carry N windows until the path's cap. The bare loop has "
        "nothing but its two system calls per block; FLENKO adds a clock read per block, the "
        "end-marker check and the phase's bookkeeping.",
        "",
        "Unpaced UDP over loopback with several streams loses most datagrams with every "
        "multi-threaded tool: the senders outrun receivers that share the same cores (iperf3 "
        "3.12, one thread for all streams, sends only as fast as it also receives). What "
        "arrived is the figure to compare.",
    ]
    publish(lines, not args.no_write)


if __name__ == "__main__":
    main()
