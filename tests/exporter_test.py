#!/usr/bin/env python3
"""scripts/flenko-exporter on its own, in a network namespace of the test's: what it
refuses (and that no packet leaves for it), why a probe failed and how fast it says so,
phase lengths that fit the scrape timeout, one probe at a time per server, and the figures.

Usage: exporter_test.py FLENKO_BINARY
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import private_network  # noqa: E402

if os.environ.get("FLENKO_SANITIZE"):
    print(f"SKIPPED: a client built with -fsanitize={os.environ['FLENKO_SANITIZE']}; the exporter "
          "is tested with the plain build")
    sys.exit(private_network.SKIP)
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("SKIPPED: this python3 has no prometheus_client (apt-get install "
          "python3-prometheus-client)")
    sys.exit(private_network.SKIP)
private_network.enter_or_skip()
FLENKO = os.path.abspath(sys.argv.pop(1))

EXPORTER = os.path.join(ROOT, "scripts", "flenko-exporter")
SERVER_TIME = 1.0
# Names for the refusal cases; inside.test is the one inside --targets.
HOSTS = """127.0.0.1 localhost
::1 localhost inside.test
192.0.2.9 outside.test
fd00::9 outside.test
"""
COUNTED_PORTS = "{ 18767, 18768, 18800 }"


def nft(*commands):
    subprocess.run(["nft", "-f", "-"], input="\n".join(commands) + "\n", text=True, check=True)


def packets_to_flenko_ports():
    listed = subprocess.run(["nft", "-j", "list", "table", "inet", "probe_count"],
                            capture_output=True, text=True, check=True).stdout
    for item in json.loads(listed)["nftables"]:
        for expression in item.get("rule", {}).get("expr", []):
            if "counter" in expression:
                return expression["counter"]["packets"]
    raise AssertionError("no counter in " + listed)


def settled_packets_to_flenko_ports(still=0.5, limit=10.0):
    """The count once it has stayed the same for still seconds (at most limit): the last
    probe's connections may still be closing, later on a busy machine."""
    count = packets_to_flenko_ports()
    settled_at = time.monotonic()
    deadline = settled_at + limit
    while time.monotonic() - settled_at < still and time.monotonic() < deadline:
        time.sleep(0.1)
        now = packets_to_flenko_ports()
        if now != count:
            count, settled_at = now, time.monotonic()
    return count


def metrics(text):
    """{(name, sorted labels): value} of an exposition."""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def failure_reason(found):
    return [dict(labels)["reason"] for (name, labels), value in found.items()
            if name == "flenko_probe_failure_reason" and value == 1]


class Exporter:
    def __init__(self, port, flenko, targets="::1/128", extra=()):
        self.url = f"http://[::1]:{port}"
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, EXPORTER, f"--listen=[::1]:{port}", f"--targets={targets}",
             f"--flenko={flenko}", f"--server-time={SERVER_TIME}", "--max-time=10", *extra],
            stderr=self.log)
        for _ in range(200):
            try:
                socket.create_connection(("::1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise AssertionError("the exporter never listened: " + self.log_text())

    def get(self, path, timeout=None):
        """(status, body, seconds) of GET path, sending timeout as Prometheus does."""
        headers = {} if timeout is None else {"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)}
        request = urllib.request.Request(self.url + path, headers=headers)
        started = time.monotonic()
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read().decode(), time.monotonic() - started
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(), time.monotonic() - started

    def probe(self, timeout=5, **query):
        return self.get("/probe?" + urllib.parse.urlencode(query), timeout)

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class Server:
    """flenko -s on ::1, TCP and UDP, its JSON lines kept."""

    def __init__(self, port=18767):
        self.lines = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [FLENKO, "-s", "-p", str(port), f"--time={SERVER_TIME}", "--json"],
            stdout=self.lines, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("::1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def phases(self):
        self.lines.seek(0)
        return [json.loads(line) for line in self.lines.read().decode().splitlines()]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.lines.close()


class ExporterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        private_network.use_hosts_file(HOSTS, cls.scratch.name)
        nft("table inet probe_count {",
            " chain out { type filter hook output priority 0;",
            f"  tcp dport {COUNTED_PORTS} counter; udp dport {COUNTED_PORTS} counter; }}",
            "}")
        # Unshaped, probes over loopback would take both cores for their phases.
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "200mbit",
                        "burst", "256kb", "limit", "1mb"], check=True)
        cls.exporter = Exporter(9870, FLENKO)

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        cls.scratch.cleanup()

    def fake_flenko(self, name, script):
        path = os.path.join(self.scratch.name, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def test_refusals_send_nothing(self):
        before = settled_packets_to_flenko_ports()
        # target: (status, words of the answer)
        cases = {
            "127.0.0.1": (403, "outside --targets"),
            "[fd00::1]:18767": (403, "outside --targets"),
            "::ffff:127.0.0.1": (403, "outside --targets"),
            "outside.test": (403, "192.0.2.9, fd00::9"),
            "outside.test:18767": (403, "outside --targets"),
            "no-such-host.invalid": (400, "bad parameter target"),
        }
        for target, (status, words) in cases.items():
            with self.subTest(target):
                code, body, _ = self.exporter.probe(target=target)
                self.assertEqual(code, status, body)
                self.assertIn(words, body)
        bad = {
            "": "target", "target=": "target", "protocol=tcp": "target",
            "target=::1&protocol=sctp": "protocol", "target=::1&block=0": "block",
            "target=::1&block=65537": "block", "target=::1&block=8m": "block",
            "target=::1&time=0.05": "time", "target=::1&time=10.5": "time",
            "target=::1&time=abc": "time", "target=::1&time=nan": "time",
            "target=::1&parallel=0": "parallel", "target=::1&parallel=two": "parallel",
            "target=::1&latency=yes": "latency", "target=::1&slot=1": "slots",
            "target=::1&slot=3&slots=3&cycle=30": "slot", "target=::1&rate=1M": "rate",
            "target=::1&target=::1": "target", "target=[::1]:0": "target",
            "target=[::1]:99999": "target", "target=::1/128": "target",
        }
        for query, name in bad.items():
            with self.subTest(query):
                code, body, _ = self.exporter.get("/probe?" + query)
                self.assertEqual(code, 400, body)
                self.assertTrue(body.startswith(f"bad parameter {name}:"), body)
        self.assertEqual(packets_to_flenko_ports(), before)
        log = self.exporter.log_text()
        self.assertIn("refused target outside.test (192.0.2.9, fd00::9)", log)
        own = metrics(self.exporter.get("/metrics")[1])
        self.assertGreaterEqual(
            own[("flenko_exporter_requests_refused_total", (("code", "403"),))], 5)
        # A name inside --targets is probed, and the counter sees it (nothing listens).
        code, body, _ = self.exporter.probe(target="inside.test")
        self.assertEqual((code, failure_reason(metrics(body))), (200, ["refused"]), body)
        self.assertGreater(packets_to_flenko_ports(), before)

    def test_failures_say_why_within_the_timeout(self):
        busy = Server(18767)
        self.addCleanup(busy.stop)
        # Hold the server, each protocol with a long sending phase of its own; a UDP client
        # over several streams binds no fixed port, so it can share the namespace.
        for protocol in ("-t", "-u"):
            holder = subprocess.Popen([FLENKO, protocol, "-b", "8k", "--time=30", "--rate=20M",
                                       "--parallel=2", "::1"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
        # SYNs to port 18800 vanish: the client's connect hangs.
        nft("table inet blackhole {", " chain out { type filter hook output priority 0;",
            "  tcp dport 18800 drop; }", "}")
        self.addCleanup(nft, "delete table inet blackhole")
        junk = Exporter(9871, self.fake_flenko("junk", "echo 'Packet size 8k bytes: fast'\n"))
        self.addCleanup(junk.stop)
        broken = Exporter(9872, self.fake_flenko("broken", "echo 'no such option' >&2\nexit 1\n"))
        self.addCleanup(broken.stop)
        time.sleep(0.5)
        timeout = 4.0
        # name: (exporter, target, more parameters, reason)
        cases = {
            "refused": (self.exporter, "[::1]:18790", {}, "refused"),
            "busy": (self.exporter, "::1", {}, "busy"),
            "busy, UDP": (self.exporter, "::1", {"protocol": "udp", "parallel": 2}, "busy"),
            "timeout": (self.exporter, "[::1]:18800", {}, "timeout"),
            "unreadable": (junk, "::1", {}, "unreadable"),
            "error": (broken, "::1", {}, "error"),
        }
        for name, (exporter, target, more, reason) in cases.items():
            with self.subTest(name):
                code, body, seconds = exporter.probe(timeout=timeout, target=target, time=0.5,
                                                     **more)
                self.assertEqual(code, 200, body)
                found = metrics(body)
                self.assertEqual(found[("flenko_probe_success", ())], 0)
                self.assertEqual(failure_reason(found), [reason], body)
                self.assertLess(seconds, timeout)
                self.assertLess(found[("flenko_probe_duration_seconds", ())], timeout)
                self.assertFalse(any(key[0] == "flenko_probe_bytes_per_second" for key in found))

    def test_phases_fit_the_timeout_and_take_turns(self):
        server = Server(18767)
        self.addCleanup(server.stop)
        # Unasked, the sending phase is as long as the server's, or shorter to fit: with 2.5 s
        # (2 s after the offset) there is room for 0.5 s beside the server's second.
        phases = {}
        for timeout, expected in ((10, SERVER_TIME), (2.5, 0.5)):
            code, body, seconds = self.exporter.probe(timeout=timeout, target="::1", block="8k")
            found = metrics(body)
            self.assertEqual(found[("flenko_probe_success", ())], 1, body)
            tx = (("block_size", "8192"), ("direction", "tx"))
            rx = (("block_size", "8192"), ("direction", "rx"))
            phases[timeout] = found[("flenko_probe_phase_seconds", tx)]
            self.assertAlmostEqual(phases[timeout], expected, delta=0.15)
            self.assertAlmostEqual(found[("flenko_probe_phase_seconds", rx)], SERVER_TIME,
                                   delta=0.15)
            self.assertGreater(found[("flenko_probe_bytes_per_second", tx)], 0)
            self.assertGreater(found[("flenko_probe_bytes_per_second", rx)], 0)
            self.assertIn(("flenko_probe_tcp_retransmits", tx), found)
            self.assertIn(("flenko_probe_rtt_seconds", rx), found)
            self.assertLess(seconds, timeout)
        # With --latency, a client that has it first probes the idle path for a second: with
        # 3.5 s (3 s after the offset) there is room for 0.5 s beside it and the server's.
        if "--latency" in subprocess.run([FLENKO, "--help"], capture_output=True,
                                         text=True).stdout:
            code, body, seconds = self.exporter.probe(timeout=3.5, target="::1", block="8k",
                                                      latency=1)
            found = metrics(body)
            self.assertEqual(found[("flenko_probe_success", ())], 1, body)
            self.assertAlmostEqual(found[("flenko_probe_phase_seconds", tx)], 0.5, delta=0.15)
            self.assertIn(("flenko_probe_latency_seconds",
                           (("direction", "idle"), ("quantile", "0.5"))), found)
            self.assertIn(("flenko_probe_latency_added_seconds", (("direction", "rx"),)), found)
            self.assertLess(seconds, 3.5)
        # Too short for even the shortest phase: fails at once, sending nothing.
        before = settled_packets_to_flenko_ports()
        code, body, seconds = self.exporter.probe(timeout=1.5, target="::1")
        self.assertEqual(failure_reason(metrics(body)), ["timeout"], body)
        self.assertEqual(packets_to_flenko_ports(), before)

        # Two probes of one server at once: the second waits its turn where the timeout
        # leaves room, and is busy where it does not.
        for timeout, reasons in ((8, [[], []]), (3.5, [[], ["busy"]])):
            with self.subTest(timeout=timeout):
                first = subprocess.Popen(
                    ["curl", "-sf", "-H", f"X-Prometheus-Scrape-Timeout-Seconds: {timeout}",
                     self.exporter.url + "/probe?target=::1&time=1"],
                    stdout=subprocess.PIPE, text=True)
                time.sleep(0.3)
                second = self.exporter.probe(timeout=timeout, target="::1", time=1)
                answers = [metrics(first.communicate()[0]), metrics(second[1])]
                self.assertEqual([failure_reason(found) for found in answers], reasons)
        # The server's phases, in its own log, never overlap.
        spans = sorted((phase_start(phase), phase_end(phase)) for phase in server.phases())
        for earlier, later in zip(spans, spans[1:]):
            self.assertLessEqual(earlier[1], later[0] + 0.01, spans)

    def test_figures_of_udp_and_latency(self):
        # A UDP run's document with the latency figures a --latency client adds.
        phase = {"failed": False, "bytes": 1e6, "ticks": 1024, "seconds": 1.0,
                 "bytes_per_second": 1e6, "loss_percent": 2.5, "datagrams": 1000}
        latency = {"sent": 40, "answered": 38, "lost": 2, "min_ms": 1.0, "median_ms": 2.0,
                   "p90_ms": 4.0, "p99_ms": 8.0, "max_ms": 9.0, "trimmed_mean_ms": 2.5,
                   "rpm": 30000.0, "added_ms": 1.5}
        document = {"program": "flenko", "protocol": "udp", "completed": True,
                    "ended_early": None,
                    "results": [{"block_size": 1024, "tx": dict(phase, latency=latency),
                                 "rx": dict(phase, loss_percent=0.0,
                                            latency=dict(latency, p99_ms=None))}],
                    "latency_idle": {k: v for k, v in latency.items() if k != "added_ms"}}
        path = os.path.join(self.scratch.name, "udp.json")
        with open(path, "w") as out:
            json.dump(document, out)
        fake = Exporter(9873, self.fake_flenko("udp", f"cat {path}\n"))
        self.addCleanup(fake.stop)
        code, body, _ = fake.probe(target="::1", protocol="udp", latency=1)
        found = metrics(body)
        self.assertEqual(found[("flenko_probe_success", ())], 1, body)
        tx = (("block_size", "1024"), ("direction", "tx"))
        self.assertEqual(found[("flenko_probe_loss_ratio", tx)], 0.025)
        self.assertEqual(found[("flenko_probe_latency_seconds",
                                (("direction", "tx"), ("quantile", "0.99")))], 0.008)
        self.assertEqual(found[("flenko_probe_latency_added_seconds", (("direction", "tx"),))],
                         0.0015)
        self.assertEqual(found[("flenko_probe_responsiveness_rpm", (("direction", "idle"),))],
                         30000)
        # Nothing measured is nothing exposed, not a zero.
        self.assertNotIn(("flenko_probe_latency_seconds",
                          (("direction", "rx"), ("quantile", "0.99"))), found)
        self.assertNotIn(("flenko_probe_latency_added_seconds", (("direction", "idle"),)), found)
        self.assertFalse(any(key[0] == "flenko_probe_tcp_retransmits" for key in found))


def phase_end(phase):
    stamp = phase["time"].rstrip("Z")
    return time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone + \
        float("0" + stamp[19:])


def phase_start(phase):
    return phase_end(phase) - phase["seconds"]


if __name__ == "__main__":
    unittest.main()
