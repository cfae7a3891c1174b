#!/usr/bin/env python3
"""Measures latency under load (--latency): through the delay path (a 20 ms round trip
capped at 100 Mbit/s, queues that hold a packet at most 5, 25 and 100 ms), FLENKO's idle and
loaded figures for every block size and direction beside the path's own truth, and
iperf2's bounceback with a concurrent full-duplex load on the same path; what probing costs
a phase's rate (alternating pairs with and without) on a shaped link and over loopback, and
the idle baseline over loopback.

The path's truth comes from the forwarder's queue log: for each probe, what its request
and its echo waited in the queues beyond the fixed delay (the forwarder's lateness
included); the latency a phase added is the median of its probes' waits less the idle
probes' median. Beside it, the mean time every packet of the loaded direction spent in the
queue. Needs root and a build with -DFLENKO_BENCH=ON (flenko_delay_path); iperf2 is
Debian's iperf (2.1.8), left out where missing. Writes its section of docs/BENCHMARKS.md
and docs/images/latency-under-load.svg unless --no-write.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import statistics
import subprocess
import sys

from benchmarks_md import publish
from harness import ROOT, Namespaces, Server, inside, run

HEADING = "## Latency under load"
CLIENT_NS = "flenko-lat-client"
SERVER_NS = "flenko-lat-server"
SERVER_ADDRESS = "fd00:de1a::2"
CLIENT_ADDRESS = "fd00:de1a::1"
MIB = 1024**2
BIN_MS = 100
# A queue log's stretch is loaded when its direction carried a fifth of the link's rate;
# stretches of one phase may be split by a gap this long at most.
LOADED_SHARE = 0.2
MERGE_GAP_MS = 400
PICTURE = os.path.join(ROOT, "docs", "images", "latency-under-load.svg")
sys.path.insert(0, os.path.join(ROOT, "scripts"))


class DelayPath:
    """flenko_delay_path between the two namespaces, with its queue log."""

    def __init__(self, build, rtt_ms, rate_mbit, queue_ms):
        self.process = subprocess.Popen(
            ["nice", "-n", "-10", os.path.join(build, "flenko_delay_path"), "--client",
             CLIENT_NS, "--server", SERVER_NS, "--rtt-ms", str(rtt_ms), "--rate-mbit",
             str(rate_mbit), "--queue-ms", str(queue_ms), "--queue-log"],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the delay path did not come up")

    def stop(self):
        """Stops the forwarder: its queue bins and probe segments."""
        self.process.send_signal(2)
        out = self.process.stdout.read()
        self.process.wait()
        bins, probes = [], {}
        for line in out.splitlines():
            fields = line.split()
            if fields[:1] == ["queue"]:
                bins.append(tuple(int(f) for f in fields[1:]))
            elif fields[:1] == ["probe"]:
                sequence, direction, left_ms, waited_us = (int(f) for f in fields[1:])
                crossing = probes.setdefault(sequence, {})
                crossing.setdefault(direction, (left_ms, waited_us))
        return bins, probes


def loaded_runs(bins, direction, rate_mbit):
    """The stretches of the log in which direction carried a phase: [(from_ms, to_ms)]."""
    loaded = LOADED_SHARE * rate_mbit * 1e6 / 8 * BIN_MS / 1000
    runs = []
    for d, end_ms, _packets, size, _waited in bins:
        if d != direction or size < loaded:
            continue
        if runs and end_ms - BIN_MS - runs[-1][1] <= MERGE_GAP_MS:
            runs[-1][1] = end_ms
        else:
            runs.append([end_ms - BIN_MS, end_ms])
    return runs


def queue_mean_ms(bins, direction, span):
    """The mean time a packet of direction spent in the queue within span."""
    packets = waited = 0
    for d, end_ms, count, _size, waited_us in bins:
        if d == direction and span[0] < end_ms <= span[1]:
            packets += count
            waited += waited_us
    return waited / packets / 1000 if packets else float("nan")


def probe_waits_ms(probes, span=None, below=None):
    """What the path added to each probe's round trip: those whose request left within
    span, or those numbered below below (the idle window's)."""
    waits = []
    for sequence, crossing in probes.items():
        if 0 not in crossing or 1 not in crossing:
            continue
        if below is not None and sequence >= below:
            continue
        if span is not None and not span[0] <= crossing[0][0] <= span[1]:
            continue
        waits.append((crossing[0][1] + crossing[1][1]) / 1000)
    return waits


def flenko_through_path(args, flenko, queue_ms):
    path = DelayPath(args.build, args.rtt_ms, args.rate_mbit, queue_ms)
    port = random.randrange(30000, 40000)
    server = Server(inside(SERVER_NS, [flenko, "-s", "-t", "-p", str(port),
                                       f"--time={args.seconds:g}", "--window=4M"]))
    try:
        client = run(inside(CLIENT_NS, [flenko, "-t", "-p", str(port), f"--time={args.seconds:g}",
                                        "--window=4M", "--latency", "--json", SERVER_ADDRESS]))
    finally:
        server.stop()
        bins, probes = path.stop()
    document = json.loads(client.stdout)
    idle = document["latency_idle"]
    idle_truth = statistics.median(probe_waits_ms(probes, below=idle["sent"]))
    rows = []
    runs = {d: loaded_runs(bins, d, args.rate_mbit) for d in (0, 1)}
    for n, result in enumerate(document["results"]):
        for direction, key in ((0, "tx"), (1, "rx")):
            latency = result[key]["latency"]
            span = runs[direction][n] if n < len(runs[direction]) else None
            truth = (statistics.median(probe_waits_ms(probes, span=span)) - idle_truth
                     if span else float("nan"))
            rows.append({"queue_ms": queue_ms, "size": result["block_size"],
                         "label": result["label"].strip(), "direction": key,
                         "rate": result[key]["bytes_per_second"],
                         "median": latency["median_ms"], "added": latency["added_ms"],
                         "p99": latency["p99_ms"], "rpm": latency["rpm"],
                         "tcp_rtt": latency["loaded_rtt_ms"], "truth": truth,
                         "queue_mean": queue_mean_ms(bins, direction, span) if span
                         else float("nan")})
    if len(runs[0]) != len(document["results"]) or len(runs[1]) != len(document["results"]):
        print(f"queue {queue_ms} ms: {len(runs[0])} and {len(runs[1])} loaded stretches for "
              f"{len(document['results'])} sizes; truth of the unmatched left out", flush=True)
    return {"idle": idle, "idle_truth": idle_truth, "rows": rows}


BOUNCEBACK = re.compile(r"\[ *\d+\] 0\.0+-[0-9.]+ sec .* (\d+)=([0-9.]+)/([0-9.]+)/([0-9.]+)/"
                        r"([0-9.]+) ms")
HISTOGRAM = re.compile(r"BB8\(f\)-PDF: bin\(w=100us\):cnt\(\d+\)=([0-9:,]+)")


def bounceback_figures(text):
    """iperf2's bounceback summary: the mean, and the median from its histogram (ms)."""
    means = BOUNCEBACK.findall(text)
    histogram = HISTOGRAM.findall(text)
    if not means or not histogram:
        return None
    values = []
    for item in histogram[-1].split(","):
        bin_index, count = item.split(":")
        # A bin of 100 µs, named by its index: its middle.
        values += [(int(bin_index) + 0.5) / 10] * int(count)
    return {"mean": float(means[-1][1]), "median": statistics.median(values)}


def iperf2_through_path(args, queue_ms):
    path = DelayPath(args.build, args.rtt_ms, args.rate_mbit, queue_ms)
    port = random.randrange(40000, 50000)
    server = Server(inside(SERVER_NS, ["iperf", "-s", "-V", "-w", "4M", "-p", str(port)]))
    try:
        # The same windows as FLENKO's, for the load's streams.
        common = ["iperf", "-c", SERVER_ADDRESS, "-V", "-p", str(port), "-w", "4M",
                  "--bounceback", "--bounceback-period", "10"]
        idle = run(inside(CLIENT_NS, common + ["-t", "3"]), timeout=60).stdout
        loaded = run(inside(CLIENT_NS, common + ["--bounceback-congest", "-t",
                                                 f"{args.seconds:g}"]), timeout=120).stdout
    finally:
        server.stop()
        path.stop()
    return bounceback_figures(idle), bounceback_figures(loaded)


def alternating_cost(args, flenko, nets=None):
    """Alternating pairs, each size with and without --latency, over loopback or, given
    namespaces, over their link: the rates, and the idle medians of the runs with."""
    port = random.randrange(50000, 60000)
    server_ns, client_ns = (nets.server, nets.client) if nets else (None, None)
    address = nets.server_address if nets else "::1"
    server = Server(inside(server_ns, [flenko, "-s", "-t", "-p", str(port),
                                       f"--time={args.seconds:g}"]))
    rates = {size: {False: [], True: []} for size in args.cost_sizes}
    idle = []
    try:
        for rep in range(args.reps):
            for size in args.cost_sizes:
                for probed in (False, True) if rep % 2 == 0 else (True, False):
                    argv = [flenko, "-t", "-p", str(port), "-b", str(size),
                            f"--time={args.seconds:g}", "--json", address]
                    if probed:
                        argv.insert(-1, "--latency")
                    document = json.loads(run(inside(client_ns, argv)).stdout)
                    result = document["results"][0]
                    rates[size][probed].append((result["tx"]["bytes_per_second"],
                                                result["rx"]["bytes_per_second"]))
                    if probed:
                        idle.append(document["latency_idle"]["median_ms"])
            where = "shaped link" if nets else "loopback"
            print(f"{where} rep {rep + 1}/{args.reps} done", flush=True)
    finally:
        server.stop()
    return rates, idle


def shaped_cost(args, flenko):
    """The same pairs over a veth link shaped to args.cost_link_mbit, where the link, not
    the cores, bounds the rate: what the probes take from the load itself."""
    nets = Namespaces("latcost", SERVER_ADDRESS, CLIENT_ADDRESS)
    try:
        nets.open()
        nets.shape(args.cost_link_mbit)
        return alternating_cost(args, flenko, nets)
    finally:
        nets.close()


def cost_table(args, rates):
    """The median rates of the pairs, and their ratio, per block size and direction."""
    lines = ["| block | Tx without | Tx with | with ÷ without | Rx without | Rx with | "
             "with ÷ without |", "|---|---|---|---|---|---|---|"]
    for size in args.cost_sizes:
        plain = [statistics.median(r[d] for r in rates[size][False]) for d in (0, 1)]
        probed = [statistics.median(r[d] for r in rates[size][True]) for d in (0, 1)]
        lines.append(f"| {size // 1024} KiB | {plain[0] / MIB:.1f} | {probed[0] / MIB:.1f} | "
                     f"{probed[0] / plain[0]:.3f} | {plain[1] / MIB:.1f} | "
                     f"{probed[1] / MIB:.1f} | {probed[1] / plain[1]:.3f} |")
    return lines


def draw(rows, path):
    import flenko_plot

    plt = flenko_plot.pyplot()
    figure, axes = plt.subplots(1, 2, figsize=(10, 3.8), sharey=True)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    queues = sorted({r["queue_ms"] for r in rows})
    sizes = sorted({r["size"] for r in rows})
    for column, (key, heading) in enumerate(flenko_plot.DIRECTIONS):
        ax = axes[column]
        for n, queue in enumerate(queues):
            mine = {r["size"]: r for r in rows if r["queue_ms"] == queue and r["direction"] == key}
            ax.plot(sizes, [mine[s]["added"] for s in sizes], marker="o", markersize=4,
                    color=colours[n], label=f"FLENKO, queue ≤ {queue} ms")
            ax.plot(sizes, [mine[s]["truth"] for s in sizes], linestyle="--",
                    color=colours[n], label=f"the path's truth, queue ≤ {queue} ms")
        ax.set_title(heading)
        ax.set_xscale("log", base=2)
        ax.set_xticks(sizes)
        ax.set_xticklabels([flenko_plot.size_label(s) for s in sizes])
        ax.minorticks_off()
        ax.grid(True, alpha=0.3)
        ax.set_xlabel("Block size (bytes; k = 1024)")
    axes[0].set_ylabel("Latency added by the load (ms)")
    axes[0].set_ylim(bottom=0)
    figure.tight_layout()
    handles, labels = axes[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.0), ncol=3,
                  frameon=False)
    figure.savefig(path, format="svg", bbox_inches="tight", metadata={"Date": None})
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seconds", type=float, default=3, help="phase length (3)")
    parser.add_argument("--rtt-ms", type=float, default=20.0)
    parser.add_argument("--rate-mbit", type=float, default=100.0)
    parser.add_argument("--queues", default="5,25,100", help="queue limits in ms (5,25,100)")
    parser.add_argument("--reps", type=int, default=10,
                        help="alternating pairs on each path of the cost (10)")
    parser.add_argument("--cost-sizes", default="8192,32768")
    parser.add_argument("--cost-link-mbit", type=int, default=1000,
                        help="the shaped link of the cost pairs (1000)")
    parser.add_argument("--cost-only", action="store_true",
                        help="only the cost pairs, printed (no delay path, no writing)")
    parser.add_argument("--no-write", action="store_true")
    args = parser.parse_args()
    args.cost_sizes = [int(s) for s in args.cost_sizes.split(",")]
    flenko = os.path.join(args.build, "flenko")
    queues = [int(q) for q in args.queues.split(",")]
    have_iperf2 = os.access("/usr/bin/iperf", os.X_OK)

    if args.cost_only:
        for name, (rates, _) in (("shaped link", shaped_cost(args, flenko)),
                                 ("loopback", alternating_cost(args, flenko))):
            print(name)
            print("\n".join(cost_table(args, rates)))
        return
    measured = {q: flenko_through_path(args, flenko, q) for q in queues}
    bounceback = {q: iperf2_through_path(args, q) for q in queues} if have_iperf2 else {}
    shaped_rates, _ = shaped_cost(args, flenko)
    loopback_rates, loopback_idle = alternating_cost(args, flenko)

    lines = [
        HEADING,
        "",
        f"`bench/latency_under_load.py`, {datetime.date.today()}, {platform.node()} "
        f"({os.cpu_count()} CPUs, {platform.release()}).",
        "",
        f"Through the delay path: {args.rtt_ms:g} ms round trip, {args.rate_mbit:g} Mbit/s each "
        f"way, a queue that holds a packet at most the limit; `--window=4M` on both sides so "
        f"that TCP can fill it, {args.seconds:g}-second phases, every block size. *Added* is "
        "FLENKO's (the probes' median round trip under load less the idle median); *truth* is "
        "what the path itself added to the same probes (the median of their requests' and "
        "echoes' times in the queues, less the idle probes' median); *queue mean* is the "
        "mean time every packet of the loaded direction spent in the queue; *TCP rtt* the "
        "loaded connection's own smoothed round trip (`TCP_INFO`; the receiver's estimate "
        "for Rx). Times in ms.",
        "",
        "| queue limit | idle median (path: base + truth) | block | dir | rate (MiB/s) | "
        "median | added | truth | added − truth | queue mean | p99 | RPM | TCP rtt |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for queue in queues:
        m = measured[queue]
        idle_text = (f"{m['idle']['median_ms']:.2f} ({args.rtt_ms:g} + "
                     f"{m['idle_truth']:.2f})")
        for r in m["rows"]:
            tcp_rtt = f"{r['tcp_rtt']:.1f}" if r["tcp_rtt"] is not None else "–"
            lines.append(
                f"| {queue} ms | {idle_text} | {r['label']} | {r['direction']} | "
                f"{r['rate'] / MIB:.2f} | {r['median']:.2f} | {r['added']:.2f} | "
                f"{r['truth']:.2f} | {r['added'] - r['truth']:+.2f} | {r['queue_mean']:.2f} | "
                f"{r['p99']:.1f} | {r['rpm']:.0f} | {tcp_rtt} |")
    differences = [abs(r["added"] - r["truth"]) for q in queues for r in measured[q]["rows"]
                   if r["truth"] == r["truth"]]
    within = sum(1 for q in queues for r in measured[q]["rows"]
                 if r["truth"] == r["truth"]
                 and abs(r["added"] - r["truth"]) <= 1 + 0.1 * abs(r["truth"]))
    lines += ["", f"Added against truth: the largest difference {max(differences):.2f} ms, the "
              f"median {statistics.median(differences):.2f} ms; {within} of {len(differences)} "
              "phases within 1 ms + 10 %. The idle medians against the base round trip: "
              + ", ".join(f"{measured[q]['idle']['median_ms'] - args.rtt_ms:+.2f} ms"
                          for q in queues) + "."]
    if bounceback:
        lines += ["", "iperf2 2.1.8 (`iperf -w 4M --bounceback --bounceback-period 10`, 100-byte "
                  "bounces every 10 ms) on the same paths: idle for 3 s, then with "
                  f"`--bounceback-congest` (one TCP stream each way at once) for "
                  f"{args.seconds:g} s. Its report gives the mean; the median is read off its "
                  "histogram (100 µs bins). Times in ms:", "",
                  "| queue limit | idle mean | idle median | loaded mean | loaded median | "
                  "added (medians) |", "|---|---|---|---|---|---|"]
        for queue in queues:
            idle, loaded = bounceback[queue]
            if idle and loaded:
                lines.append(f"| {queue} ms | {idle['mean']:.2f} | {idle['median']:.2f} | "
                             f"{loaded['mean']:.2f} | {loaded['median']:.2f} | "
                             f"{loaded['median'] - idle['median']:.2f} |")
            else:
                lines.append(f"| {queue} ms | no figures | | | | |")
        lines += ["", "iperf2 loads both directions at once, so a bounce crosses two loaded "
                  "queues; FLENKO loads one direction a phase, and its Tx and Rx figures each "
                  "cross one. iperf2 gives one figure per run, FLENKO one per block size and "
                  "direction."]
    lines += ["", f"Cost: {args.reps} alternating pairs of runs, with and without "
              f"`--latency`, {args.seconds:g}-second phases; median rates (MiB/s). On a link "
              f"shaped to {args.cost_link_mbit} Mbit/s (veth, tbf), where the link bounds the "
              "rate, this is what the probes take from the load:", ""]
    lines += cost_table(args, shaped_rates)
    lines += ["", "Over loopback, where the load's two threads fill both cores and every "
              "wake-up of the probes' threads takes from them; single runs of one kind differ by "
              "tens of per cent here, and runs with 100 probes a second more often fall to about "
              "half the rate (the scheduler moving the load's threads; 3 of 8 runs in a check "
              "beside this one, 1 of 8 without probes and none of 8 at one probe a second):", ""]
    lines += cost_table(args, loopback_rates)
    lines += ["", f"Idle medians over loopback in those runs: {min(loopback_idle):.3f} to "
              f"{max(loopback_idle):.3f} ms (median {statistics.median(loopback_idle):.3f})."]
    all_rows = [r for q in queues for r in measured[q]["rows"]]
    if not args.no_write:
        draw(all_rows, PICTURE)
        lines += ["", "![Latency added against block size and queue limit: FLENKO's and the "
                  "path's truth](images/latency-under-load.svg)"]
    publish(lines, not args.no_write)


if __name__ == "__main__":
    main()
