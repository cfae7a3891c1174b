#!/usr/bin/env python3
"""Measures what phase deadlines cost against the process alarm: TCP over loopback, A/B.

The build before, whose sending phases end at one process-wide alarm (SIGALRM sets a flag
the send loop tests between blocks), against this one, where each phase owns a deadline on
the monotonic clock, read after every block.

Each build runs its own server, with the same --time, and its own clients against it. For
every block size the two builds alternate in pairs of runs, the order within a pair swapped
from one pair to the next (AB BA AB ...), so that drift of the machine's speed weighs on both
alike. Per size and direction (Tx: the client sends; Rx: the server sends, both from the
client's result line) the figure is the median of the pairs' rate ratios (after / before),
with a distribution-free interval of that median from the pairs' order statistics; the
spread of the ratios is the run-to-run noise. bench/clock_read_probe.c times the clock read
itself, for the most it can take from a block.

Needs a Release build of this tree (--build); builds --before-commit from a temporary git
worktree when --before-build holds no flenko yet. Writes its section of docs/BENCHMARKS.md
unless --no-write.
"""

import argparse
import datetime
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchmarks_md import publish
from harness import (ROOT, TCP_LINE, Server, build_before, build_commit, fresh_port,
                     interval_rank, load_average, median_interval, rate_of, run)

HEADING = "## Phase deadlines against the process alarm"
# The last commit whose sending phases end at the process alarm.
BEFORE_ALARM = "8b8d976"
SIZES = [1024, 8192, 32768]
BUILDS = ["before", "after"]
DIRECTIONS = ["tx", "rx"]
DIRECTION_NAMES = {"tx": "Tx (client sends)", "rx": "Rx (server sends)"}
MIB = 1024**2
# Tries of one client run: the host is shared, and another's work may kill or stall a run.
TRIES = 3
troubles = []


def release_build(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            return any(line.strip() == "CMAKE_BUILD_TYPE:STRING=Release" for line in cache)
    except OSError:
        return False


def clock_read_nanoseconds():
    """What one monotonic clock read costs here, from bench/clock_read_probe.c; None where it
    cannot be compiled or run."""
    source = os.path.join(ROOT, "bench", "clock_read_probe.c")
    with tempfile.TemporaryDirectory(prefix="flenko-clock-") as folder:
        probe = os.path.join(folder, "clock_read_probe")
        try:
            run(["cc", "-O2", "-o", probe, source])
            return float(run([probe]).stdout)
        except (OSError, subprocess.CalledProcessError, ValueError) as failure:
            print(f"no clock read probe: {failure}", file=sys.stderr)
            return None


def start_server(flenko, seconds):
    port = fresh_port()
    # --json puts the text on stderr, unbuffered, where the ready line shows at once.
    server = Server([flenko, "-s", "-t", "-p", str(port), f"--time={seconds}", "--json"],
                    ready_text="TCP server listening.")
    return server, port


def client_rates(flenko, server, port, size, seconds):
    """(Tx, Rx) in bytes/s from one client run; a run that fails is run again."""
    argv = [flenko, "-t", "-b", str(size), f"--time={seconds}", "-p", str(port), "::1"]
    for _ in range(TRIES):
        if server.process.poll() is not None:
            raise RuntimeError(f"the server of {flenko} ended:\n{Server.text(server.err)[-2000:]}")
        try:
            done = run(argv, timeout=2 * seconds + 30)
            match = TCP_LINE.search(done.stdout)
            if match:
                return rate_of(*match.group(1, 2)), rate_of(*match.group(3, 4))
            said = done.stdout[-600:]
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
            said = f"{failure}\n{(failure.stdout or '')[-600:]}{(failure.stderr or '')[-600:]}"
        troubles.append(f"{' '.join(argv)}: no result line")
        print(f"  {troubles[-1]}; it said:\n{said}", file=sys.stderr, flush=True)
    raise RuntimeError(f"{TRIES} runs in a row of {' '.join(argv)} gave no result line")


def measure(flenkos, sizes, pairs, seconds):
    """Per (size, direction): each build's rates and the pairs' ratios (after / before)."""
    rates = {(build, size, d): [] for build in BUILDS for size in sizes for d in DIRECTIONS}
    ratios = {(size, d): [] for size in sizes for d in DIRECTIONS}
    servers = {}
    try:
        for build in BUILDS:
            servers[build] = start_server(flenkos[build], seconds)
        for pair in range(pairs):
            order = BUILDS if pair % 2 == 0 else BUILDS[::-1]
            for size in sizes:
                got = {build: client_rates(flenkos[build], *servers[build], size, seconds)
                       for build in order}
                for i, d in enumerate(DIRECTIONS):
                    for build in BUILDS:
                        rates[build, size, d].append(got[build][i])
                    ratios[size, d].append(got["after"][i] / got["before"][i])
            latest = ", ".join(f"{size} {d} {ratios[size, d][-1]:.3f}"
                               for size in sizes for d in DIRECTIONS)
            print(f"pair {pair + 1}/{pairs} ({' then '.join(order)}): after / before {latest}",
                  flush=True)
    finally:
        for server, _ in servers.values():
            server.stop()
    return rates, ratios


def pairs_name(pairs):
    return f"{pairs} pair" + ("s" if pairs != 1 else "")


def size_name(size):
    return f"{size // 1024} KiB" if size % 1024 == 0 else f"{size} B"


def percent(ratio):
    return f"{100 * (ratio - 1):+.1f} %"


def rows_of(sizes, rates, ratios, clock_ns):
    """Per size and direction: its name and the figures of its table row."""
    rows = []
    for size in sizes:
        for d in DIRECTIONS:
            middle, low, high = median_interval(ratios[size, d])
            after = statistics.median(rates["after", size, d])
            # The clock read's share of a block's time at the after build's rate: the most
            # it can take from a sender that is the bottleneck.
            share = clock_ns * 1e-9 * after / size if clock_ns is not None else None
            rows.append({
                "name": f"{size_name(size)} {d.capitalize()}",
                "size": size, "direction": d,
                "before": statistics.median(rates["before", size, d]), "after": after,
                "ratio": middle, "low": low, "high": high,
                "spread": max(ratios[size, d]) - min(ratios[size, d]), "share": share,
            })
    return rows


def reading(rows, pairs, coverage, clock_ns):
    """One paragraph: whether any loss exceeds the noise, and how it compares with what the
    clock read can cost."""
    if coverage < 0.9:
        return (f"{pairs_name(pairs).capitalize()}: too few for an interval worth reading "
                "(5 pairs give 94 %); rerun with `--pairs 5` or more.")
    losses = [row for row in rows if row["high"] < 1]
    gains = [row for row in rows if row["low"] > 1]
    # The chance that at least one row's interval misses its true median, rows taken as
    # independent.
    by_chance = 1 - coverage ** len(rows)
    widest = max(rows, key=lambda row: row["spread"])
    most_room = min(rows, key=lambda row: row["low"])
    words = []
    if not losses:
        words.append("No row loses beyond the noise: no row's interval lies wholly below 1"
                     + (f" (in {len(gains)} it lies wholly above)" if gains else "") + ".")
    else:
        named = "; ".join(f"{row['name']} {percent(row['ratio'])} "
                          f"({percent(row['low'])} … {percent(row['high'])})" for row in losses)
        words.append(f"{len(losses)} of {len(rows)} rows lose beyond the noise (the whole "
                     f"interval below 1): {named}. With {len(rows)} rows at "
                     f"{100 * coverage:.0f} % each, at least one interval misses its true "
                     f"median by chance alone in {100 * by_chance:.0f} % of runs, so a single "
                     "such row is weak evidence; rows beyond the noise in both directions at a "
                     "size, or again on a rerun, would not be.")
    if gains:
        words.append(f"{len(gains)} {'row gains' if len(gains) == 1 else 'rows gain'} "
                     "beyond the noise, which no change of how a phase "
                     "ends can bring: drift between runs reaches that far.")
    if clock_ns is not None:
        top = max(rows, key=lambda row: row["share"])
        least = min(rows, key=lambda row: row["share"])
        resolvable = top["share"] > widest["spread"] / 2
        words.append(f"One clock read per block ({clock_ns:.0f} ns here, "
                     "`bench/clock_read_probe.c`) is "
                     f"{100 * least['share']:.2f} to {100 * top['share']:.2f} % of a block's "
                     f"time at the after build's rates, the most at {top['name']}, against a "
                     f"noise of up to {100 * widest['spread']:.1f} %: "
                     + ("a cost of that size would show." if resolvable else
                        f"{pairs_name(pairs)} on this machine cannot resolve a cost that "
                        "small, only rule out one well above it."))
        beyond = [row for row in losses if 1 - row["ratio"] > 2 * row["share"]]
        if beyond:
            words.append("The loss of " + ", ".join(row["name"] for row in beyond) + " is more "
                         "than twice what the clock read can take there, so it comes from "
                         "elsewhere (drift, other work on the host, other changes between the "
                         "builds): rerun on a quiet machine before reading it as a cost.")
    if not losses:
        words.append("Ending phases at deadlines of their own costs nothing measurable here"
                     + (f": no loss shows, though this run rules out only losses beyond "
                        f"{100 * (1 - most_room['low']):.1f} % (the lower end of "
                        f"{most_room['name']}'s interval)." if most_room["low"] < 1 else
                        ": no interval leaves room for any loss."))
    return " ".join(words)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="Release build of this tree, the after build (build/release)")
    parser.add_argument("--before-commit", default=BEFORE_ALARM,
                        help=f"the before build's commit, the last with the process alarm "
                        f"({BEFORE_ALARM})")
    parser.add_argument("--before-build",
                        help="Release build of --before-commit, made when it holds no flenko "
                        "(build/bench-before-COMMIT)")
    parser.add_argument("--pairs", type=int, default=5, help="pairs of runs per size (5)")
    parser.add_argument("--seconds", type=int, default=2,
                        help="phase length, of client and server alike (2)")
    parser.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=SIZES,
                        help="block sizes in bytes, comma-separated (1024,8192,32768)")
    parser.add_argument("--no-write", action="store_true",
                        help="only print the section, leaving docs/BENCHMARKS.md as it is")
    args = parser.parse_args()
    if args.pairs < 1 or args.seconds < 1:
        parser.error("--pairs and --seconds take 1 or more")
    after = os.path.join(args.build, "flenko")
    if not os.path.exists(after) or not release_build(args.build):
        sys.exit(f"no Release flenko in {args.build}: cmake -S . -B {args.build} "
                 f"-DCMAKE_BUILD_TYPE=Release && cmake --build {args.build} --target flenko")
    before_commit = run(["git", "-C", ROOT, "rev-parse", "--short",
                         f"{args.before_commit}^{{commit}}"]).stdout.strip()
    before_build = args.before_build or os.path.join(ROOT, "build",
                                                     f"bench-before-{before_commit}")
    before = os.path.join(before_build, "flenko")
    if not os.path.exists(before):
        print(f"building {before_commit} in {before_build}", flush=True)
        build_before(before_build, before_commit)
    after_commit = build_commit(args.build)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    clock_ns = clock_read_nanoseconds()
    load_before = load_average()
    started = time.monotonic()
    rates, ratios = measure({"before": before, "after": after}, args.sizes, args.pairs,
                            args.seconds)
    elapsed = time.monotonic() - started
    load_after = load_average()

    _, coverage = interval_rank(args.pairs)
    rows = rows_of(args.sizes, rates, ratios, clock_ns)
    widest = max(rows, key=lambda row: row["spread"])
    narrowest = min(rows, key=lambda row: row["spread"])
    interval_words = ("the range of the pairs' ratios" if interval_rank(args.pairs)[0] == 1
                      else "order statistics of the pairs' ratios")
    lines = [
        HEADING,
        "",
        f"`bench/phase_deadline_cost.py`, {datetime.date.today()}, {platform.node()} "
        f"({os.cpu_count()} cores, {platform.machine()}, Linux {platform.release()}), "
        f"load average {load_before:.2f} before and {load_after:.2f} after, "
        f"{elapsed / 60:.1f} minutes. TCP over loopback (`::1`), {args.seconds}-second "
        "phases, default socket buffers. Before: Release build of "
        f"{before_commit}, whose sending phases end at one process-wide alarm (`SIGALRM` sets "
        "a flag the send loop tests between blocks); after: Release build of "
        f"{after_commit}, where each phase owns a deadline on the monotonic clock, read after "
        "every block. Each build runs its own server "
        f"(`flenko -s -t --time={args.seconds}`) and its own clients against it; per block size "
        f"{pairs_name(args.pairs)} of runs, one of each build, the order within a pair swapped from "
        "one pair to the next, so that drift weighs on both alike. Tx is what the client "
        "sent, Rx what the server sent, both from the client's result line. Rates are medians; "
        "after ÷ before is the median of the pairs' ratios, with a distribution-free interval "
        f"of that median: with {pairs_name(args.pairs)} {interval_words}, which holds the true "
        f"median with {100 * coverage:.1f} % probability.",
        "",
        "| block | direction | before (MiB/s) | after (MiB/s) | after ÷ before | "
        + (f"{100 * coverage:.0f} % interval" if coverage >= 0.9 else "interval")
        + " | pairs' ratios spread"
        + (" | one clock read per block |" if clock_ns is not None else " |"),
        "|---:|---|---:|---:|---:|---|---:|" + ("---:|" if clock_ns is not None else ""),
    ]
    for row in rows:
        lines.append(
            f"| {size_name(row['size'])} | {DIRECTION_NAMES[row['direction']]} "
            f"| {row['before'] / MIB:,.1f} | {row['after'] / MIB:,.1f} | {row['ratio']:.3f} "
            f"| {row['low']:.3f} … {row['high']:.3f} | {100 * row['spread']:.1f} % |"
            + (f" {100 * row['share']:.2f} % |" if clock_ns is not None else ""))
    lines += [
        "",
        f"Noise: the pairs' ratios of one row spread over {100 * widest['spread']:.1f} % at "
        f"the widest ({widest['name']}) and {100 * narrowest['spread']:.1f} % at the narrowest "
        f"({narrowest['name']}), {100 * statistics.median(row['spread'] for row in rows):.1f} % "
        "the median row; a loss shows beyond the noise only where a row's whole "
        "interval lies below 1."
        + (" One clock read per block: its share of a block's time at the after build's rate."
           if clock_ns is not None else ""),
        "",
        reading(rows, args.pairs, coverage, clock_ns),
    ]
    if troubles:
        lines += ["", "Run again: " + "; ".join(troubles) + "."]
    print()
    publish(lines, not args.no_write)


if __name__ == "__main__":
    main()
