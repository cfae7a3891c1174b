#!/usr/bin/env python3
"""A mesh of four hosts measured by a real Prometheus: every ordered pair's path has a rate
of its own (a token bucket per pair), each host runs `flenko -s` and flenko-exporter,
flenko-mesh writes the targets and the schedule, Prometheus scrapes all twelve pairs, and
the matrix read back from Prometheus's HTTP API holds every rate within 5 %. No server
serves two probes at once: not in its own JSON lines, not in the exporters' logs.

Usage: mesh_prometheus_test.py FLENKO_BINARY
Where FLENKO_MESH_SAVE names a file, the API's answer (the matrix) is kept there, as
scripts/plot-mesh reads it.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from bridged_hosts import BridgedHosts  # noqa: E402

SKIP = 77

FLENKO = os.path.abspath(sys.argv.pop(1))
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
HOSTS = 4
SERVER_TIME = 1.5
INTERVAL = 48
# Each pair's rate in Mbit/s, 20 to 75 in steps of 5: no two paths alike.
RATES = {(s, t): 20 + 5 * n for n, (s, t) in enumerate(
    (s, t) for s in range(HOSTS) for t in range(HOSTS) if s != t)}
# A token bucket counts whole Ethernet frames; FLENKO counts TCP's payload: 1428 bytes
# (1500 less IPv6's 40, TCP's 20 and its timestamps' 12) per frame of 1514.
PAYLOAD_SHARE = 1428 / 1514
TOLERANCE = 0.05
QUERY = '{__name__=~"flenko_probe_(bytes_per_second|rtt_seconds|loss_ratio)"}'


def skip_unless_ready():
    why = None
    if os.environ.get("FLENKO_SANITIZE"):
        why = (f"a client built with -fsanitize={os.environ['FLENKO_SANITIZE']}; the mesh is "
               "tested with the plain build")
    elif os.geteuid() != 0:
        why = "network namespaces need root"
    elif not os.access(PROMETHEUS, os.X_OK):
        why = "no prometheus (scripts/install-deps.sh installs Debian's)"
    elif shutil.which("ip") is None or shutil.which("tc") is None:
        why = "no ip or tc (iproute2)"
    else:
        try:
            import prometheus_client  # noqa: F401
            import yaml  # noqa: F401
        except ImportError as error:
            why = f"this python3 lacks {error.name}"
    if why is None:
        # Namespaces, a bridge, htb and tbf, tried on two hosts.
        try:
            trial = BridgedHosts(2, name=f"fkt{os.getpid()}")
            try:
                trial.shape({(0, 1): 20})
            finally:
                trial.close()
        except OSError as error:
            why = f"cannot make bridged namespaces with shaped paths: {error}"
    if why is not None:
        print(f"SKIPPED: {why}")
        sys.exit(SKIP)


skip_unless_ready()
import yaml  # noqa: E402


class MeshTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="flenko-mesh-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.hosts = BridgedHosts(HOSTS)
        self.addCleanup(self.hosts.close)
        self.hosts.shape(RATES)
        self.processes = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for process in self.processes:
            process.kill()
            process.wait()

    def start(self, index, argv, name):
        """argv inside host index (the hub where None), its output in the scratch folder."""
        path = os.path.join(self.scratch, name)
        with open(path, "w") as out:
            self.processes.append(subprocess.Popen(self.hosts.command(index, argv),
                                                   stdout=out, stderr=subprocess.STDOUT))
        return path

    def query(self, expression):
        url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode(
            {"query": expression})
        done = subprocess.run(self.hosts.command(None, ["curl", "-sf", url]),
                              capture_output=True, text=True)
        return json.loads(done.stdout) if done.returncode == 0 else None

    def test_matrix_from_prometheus(self):
        servers, exporters = [], []
        for index in range(HOSTS):
            address = self.hosts.address(index)
            servers.append(self.start(index, [FLENKO, "-s", "-t", f"--time={SERVER_TIME:g}",
                                              "--json"], f"server{index}.jsonl"))
            exporters.append(self.start(index, [
                sys.executable, os.path.join(ROOT, "scripts", "flenko-exporter"),
                f"--listen=[{address}]:9870", "--targets=fd00:29::/64", f"--flenko={FLENKO}",
                f"--server-time={SERVER_TIME:g}"], f"exporter{index}.log"))
        targets = os.path.join(self.scratch, "mesh.json")
        job = os.path.join(self.scratch, "job.yml")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "flenko-mesh"),
                        f"--interval={INTERVAL}", f"--server-time={SERVER_TIME:g}",
                        "-o", targets, f"--targets-path={targets}", f"--scrape-config={job}",
                        *[f"h{i}={self.hosts.address(i)}" for i in range(HOSTS)]], check=True)
        with open(job) as text:
            config = yaml.safe_load(text)
        config["global"] = {"evaluation_interval": "5s"}
        config["rule_files"] = [os.path.join(ROOT, "packaging", "prometheus", "flenko-rules.yml")]
        with open(os.path.join(self.scratch, "prometheus.yml"), "w") as out:
            yaml.safe_dump(config, out)
        self.start(None, [PROMETHEUS, f"--config.file={self.scratch}/prometheus.yml",
                          f"--storage.tsdb.path={self.scratch}/data",
                          "--web.listen-address=127.0.0.1:9090"], "prometheus.log")

        # Every pair is scraped within an interval, and waits at most another for its slot.
        matrix = None
        deadline = time.monotonic() + 3 * INTERVAL + 30
        while time.monotonic() < deadline:
            time.sleep(3)
            found = self.query('flenko:path_bytes_per_second:received')
            if found and len(found["data"]["result"]) == len(RATES):
                matrix = found
                break
        self.assertIsNotNone(matrix, "Prometheus never held all 12 paths: " + self.logs())
        cells = {}
        for series in matrix["data"]["result"]:
            path = (int(series["metric"]["from"][1:]), int(series["metric"]["to"][1:]))
            cells[path] = float(series["value"][1]) * 8 / 1e6
        expected = {pair: rate * PAYLOAD_SHARE for pair, rate in RATES.items()}
        for pair, rate in sorted(cells.items()):
            print(f"h{pair[0]} -> h{pair[1]}: {rate:6.2f} Mbit/s, expected {expected[pair]:6.2f} "
                  f"({(rate / expected[pair] - 1) * 100:+.1f} %)")
        for pair, rate in sorted(cells.items()):
            with self.subTest(path=f"h{pair[0]}->h{pair[1]}"):
                self.assertLess(abs(rate - expected[pair]) / expected[pair], TOLERANCE,
                                f"{rate:.2f} Mbit/s, shaped to {RATES[pair]} Mbit/s")
        self.assertEqual(self.query("min(flenko_probe_success)")["data"]["result"][0]["value"][1],
                         "1")
        if os.environ.get("FLENKO_MESH_SAVE"):
            with open(os.environ["FLENKO_MESH_SAVE"], "w") as out:
                json.dump(self.query(QUERY), out)

        for index, path in enumerate(servers):
            with self.subTest(server=index):
                self.check_served_apart(path)
        self.check_probes_apart(exporters)

    def check_served_apart(self, path):
        """The server's phases never overlap, and each probe's sending phase lasted its
        whole length as the server saw it: it had not waited in the listen queue."""
        with open(path) as lines:
            phases = [json.loads(line) for line in lines if line.startswith("{")]
        self.assertGreaterEqual(len(phases), 2 * (HOSTS - 1))
        spans = sorted((end_time(phase) - phase["seconds"], end_time(phase), phase["peer"])
                       for phase in phases)
        for earlier, later in zip(spans, spans[1:]):
            self.assertLessEqual(earlier[1], later[0] + 0.01, f"{earlier} overlaps {later}")
        for phase in phases:
            if phase["direction"] == "rx":
                self.assertAlmostEqual(phase["seconds"], SERVER_TIME, delta=0.2, msg=phase)

    def check_probes_apart(self, exporters):
        """Across all exporters, the probes of one target never overlap."""
        line = re.compile(r"probe target=(\S+) .* start=([0-9.]+) end=([0-9.]+) .*result=(\S+)")
        spans = {}
        for path in exporters:
            with open(path) as log:
                for match in line.finditer(log.read()):
                    spans.setdefault(match[1], []).append((float(match[2]), float(match[3])))
        self.assertEqual(len(spans), HOSTS)
        for target, probes in spans.items():
            probes.sort()
            for earlier, later in zip(probes, probes[1:]):
                self.assertLessEqual(earlier[1], later[0], f"probes of {target} overlap")

    def logs(self):
        text = ""
        for name in sorted(os.listdir(self.scratch)):
            if name.endswith(".log"):
                with open(os.path.join(self.scratch, name)) as log:
                    text += f"\n--- {name}\n" + "".join(log.readlines()[-15:])
        return text


def end_time(phase):
    stamp = phase["time"]
    whole = time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")
    return time.mktime(whole) - time.timezone + float(stamp[19:].rstrip("Z") or 0)


if __name__ == "__main__":
    unittest.main()
