#!/usr/bin/env python3
"""Measures what a host busier than it has cores does to a paced TCP sender: with N
spinning processes per core beside it (normal priority, as another user's work would be),

  lateness: how late sleeps of half a 1 KiB block's time at 20 Mbit/s (205 us) end, as the
            pacer's do (bench/sleep_lateness_probe.c);
  runs:     a server that sends 1 KiB blocks paced to 20 Mbit/s for 2 s over loopback to a
            client: the bytes the schedule earned by the deadline against those the server
            sent (its own JSON line), the server's and the client's (receiver's) time, and
            the receiver's rate against the one asked for.

Needs a Release build (--build). Prints a markdown table; writes its section of
docs/BENCHMARKS.md with --write.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from benchmarks_md import publish
from harness import ROOT, fresh_port, median, start_server, stop_server

HEADING = "## A paced sender on a busy host"
RATE_BITS = 20e6
PHASE_SECONDS = 2.0
BLOCK = 1024
HALF_BLOCK_US = 205


def spinners(count):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def stop_all(processes):
    for process in processes:
        process.kill()
    for process in processes:
        process.wait()


def lateness(probe, rounds):
    done = subprocess.run([probe, str(HALF_BLOCK_US), str(rounds)], capture_output=True,
                          text=True, check=True)
    return {key: float(value) for key, value in (line.split() for line in done.stdout.splitlines())}


def paced_run(flenko):
    """(server's sending line, client's receiving phase) of one 1 KiB paced run."""
    port = str(fresh_port())
    rate = f"--rate={RATE_BITS / 1e6:g}M"
    server = start_server([flenko, "-s", "-t", "-p", port, f"--time={PHASE_SECONDS:g}", rate,
                           "--json"], "TCP server listening.")
    try:
        client = subprocess.run([flenko, "-t", "-b", str(BLOCK), "-p", port, "--time=0.5", rate,
                                 "--json", "::1"], capture_output=True, text=True, timeout=60)
        lines = server.wait_for_lines(2)
    finally:
        stop_server(server)
    document = json.loads(client.stdout)
    sent = next(line for line in lines if line["direction"] == "tx")
    return sent, document["results"][0]["rx"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--loads", default="0,1,2,3,4,5,6",
                        help="spinning processes per core, comma-separated")
    parser.add_argument("--runs", type=int, default=5, help="paced runs per load")
    parser.add_argument("--write", action="store_true", help="write docs/BENCHMARKS.md")
    args = parser.parse_args()

    flenko = os.path.join(args.build, "flenko")
    folder = tempfile.mkdtemp(prefix="flenko-lateness-")
    probe = os.path.join(folder, "sleep_lateness_probe")
    subprocess.run(["cc", "-O2", "-o", probe, os.path.join(ROOT, "bench", "sleep_lateness_probe.c")],
                   check=True)
    earned = RATE_BITS / 8 * PHASE_SECONDS
    cores = os.cpu_count()
    rows = []
    for per_core in (int(n) for n in args.loads.split(",")):
        load = spinners(per_core * cores)
        try:
            late = lateness(probe, 5000)
            runs = [paced_run(flenko) for _ in range(args.runs)]
        finally:
            stop_all(load)
        given_up = [(earned - sent["bytes"]) / earned for sent, _ in runs]
        ratios = [received["bytes_per_second"] * 8 / RATE_BITS for _, received in runs]
        rows.append((per_core, late, given_up, [sent["seconds"] for sent, _ in runs],
                     [received["seconds"] for _, received in runs], ratios))
        print(f"{per_core} per core: lateness {late}, given up {given_up}, ratios {ratios}",
              file=sys.stderr, flush=True)

    lines = [HEADING, "",
             f"A server sends {BLOCK}-byte blocks over loopback paced to "
             f"{RATE_BITS / 1e6:g} Mbit/s for {PHASE_SECONDS:g} s (`bench/busy_pacing.py`), "
             f"{args.runs} runs per row, while N spinning processes per core ({cores} cores) "
             "run beside it at normal priority. Lateness: how late a sleep of "
             f"{HALF_BLOCK_US} us (half a block's time, the pacer's sleep while it catches up) "
             "ends, 5000 sleeps. Given up: the share of the bytes the schedule earned by the "
             "deadline that the server did not send. Rate: the client's (receiver's) rate "
             "over the one asked for, min and max of the runs.", "",
             "| N per core | lateness median / p99 / max (ms) | sleeps late > 10 ms | "
             "given up (median, max) | sender's s (max) | receiver's s (max) | rate (min - max) |",
             "|---|---|---|---|---|---|---|"]
    for per_core, late, given_up, sender_s, receiver_s, ratios in rows:
        lines.append(
            f"| {per_core} | {late['median'] / 1e3:.2f} / {late['p99'] / 1e3:.2f} / "
            f"{late['max'] / 1e3:.1f} | {int(late['over_10ms'])} | "
            f"{median(given_up) * 100:.2f} %, {max(given_up) * 100:.2f} % | "
            f"{max(sender_s):.4f} | {max(receiver_s):.4f} | {min(ratios):.4f} - {max(ratios):.4f} |")
    publish(lines, args.write)


if __name__ == "__main__":
    main()
