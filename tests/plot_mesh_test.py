#!/usr/bin/env python3
"""scripts/plot-mesh on made-up answers of Prometheus's API, from files and over HTTP."""

import http.server
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "plot-mesh")
sys.path.insert(0, os.path.join(ROOT, "scripts"))

if importlib.util.find_spec("matplotlib") is None:
    print("skipped: this python3 has no matplotlib (apt-get install python3-matplotlib)")
    sys.exit(77)

import flenko_mesh_plot  # noqa: E402


def series(name, source, target, direction, value, block=32768):
    return {"metric": {"__name__": name, "source": source, "target": target,
                       "direction": direction, "block_size": str(block), "job": "mesh"},
            "value": [1797000000.0, str(value)]}


def answer(result):
    return {"status": "success", "data": {"resultType": "vector", "result": result}}


def three_hosts(udp=False):
    """Probe (s, t) receives at 1e6 * (10 s + t) bytes/s and sends a tenth more; its RTT is
    s t milliseconds; UDP's received loss is (s + t) %."""
    result = []
    for s in (1, 2, 3):
        for t in (1, 2, 3):
            if s == t:
                continue
            source, target = f"host{s}", f"host{t}"
            received = 1e6 * (10 * s + t)
            result.append(series("flenko_probe_bytes_per_second", source, target, "rx", received))
            result.append(series("flenko_probe_bytes_per_second", source, target, "tx",
                                 received * 1.1))
            if udp:
                result.append(series("flenko_probe_loss_ratio", source, target, "rx",
                                     (s + t) / 100))
            else:
                result.append(series("flenko_probe_rtt_seconds", source, target, "tx",
                                     (10 * s + t) / 1000))
    # Not a probe's figure: left alone.
    result.append({"metric": {"__name__": "up", "job": "mesh"}, "value": [0, "1"]})
    return answer(result)


class MatrixTest(unittest.TestCase):
    def test_paths_are_read_by_their_receiver(self):
        found = flenko_mesh_plot.samples(three_hosts())
        rate = flenko_mesh_plot.matrix(found, "rate", 32768)
        # The path from host2 to host1 is host1's probe of host2, received: 1e6 * 12 bytes/s.
        self.assertAlmostEqual(rate[("host2", "host1")], 96.0)
        self.assertAlmostEqual(rate[("host1", "host3")], 8 * 31)
        self.assertEqual(len(rate), 6)
        rtt = flenko_mesh_plot.matrix(found, "rtt", 32768)
        self.assertAlmostEqual(rtt[("host2", "host1")], 21.0)
        loss = flenko_mesh_plot.matrix(flenko_mesh_plot.samples(three_hosts(udp=True)), "loss",
                                       32768)
        self.assertAlmostEqual(loss[("host3", "host1")], 4.0)
        self.assertEqual(flenko_mesh_plot.matrix(found, "rate", 1024), {})


class PlotMeshTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def write(self, name, value):
        with open(self.path(name), "w") as out:
            out.write(value if isinstance(value, str) else json.dumps(value))
        return self.path(name)

    def plot(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True,
                              text=True, cwd=self.directory.name, timeout=120)

    def texts(self, svg):
        root = ElementTree.parse(svg).getroot()
        return [text for element in root.iter("{http://www.w3.org/2000/svg}text")
                for text in element.itertext()]

    def test_heat_maps_from_a_file(self):
        for udp, second in ((False, "TCP round-trip time under load (ms)"),
                            (True, "UDP loss (%)")):
            with self.subTest(udp=udp):
                saved = self.write("mesh.json", three_hosts(udp))
                result = self.plot("-o", "mesh.svg", "--title", "Three hosts", saved)
                self.assertEqual(result.returncode, 0, result.stderr)
                texts = self.texts(self.path("mesh.svg"))
                self.assertIn("Three hosts", texts)
                self.assertIn("Rate (Mbit/s), as received", texts)
                self.assertIn(second, texts)
                self.assertIn("96", texts)  # host2 to host1
                for host in ("host1", "host2", "host3"):
                    self.assertEqual(texts.count(host), 4)  # two axes of two panels

    def test_from_prometheus_over_http(self):
        asked = []
        body = json.dumps(three_hosts()).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                asked.append(urllib.parse.urlsplit(self.path))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = f"http://127.0.0.1:{server.server_address[1]}"
        result = self.plot("--prometheus", url, "--selector", 'job="mesh"')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.path("mesh.svg")))
        self.assertEqual(asked[0].path, "/api/v1/query")
        query = urllib.parse.parse_qs(asked[0].query)["query"][0]
        self.assertTrue(query.endswith(',job="mesh"}'), query)

    def test_bad_input_draws_nothing_and_says_why(self):
        two_sizes = three_hosts()
        two_sizes["data"]["result"].append(
            series("flenko_probe_bytes_per_second", "host1", "host2", "rx", 5e6, block=1024))
        unlabelled = answer([{"metric": {"__name__": "flenko_probe_success"},
                              "value": [0, "1"]}])
        # name: (contents, arguments after the file, words of the message)
        cases = {
            "not_json": ("flenko_probe_success 1\n", [], "mesh.json: "),
            "error_answer": ({"status": "error", "error": "bad query"}, [], "/api/v1/query"),
            "matrix_answer": ({"status": "success",
                               "data": {"resultType": "matrix", "result": []}}, [], "vector"),
            "nothing": (answer([]), [], "no flenko_probe_ figures"),
            "unlabelled": (unlabelled, [], "without source and target"),
            "two_sizes": (two_sizes, [], "choose one with --block"),
            "absent_size": (three_hosts(), ["--block", "8192"], "no figures of block size 8192"),
        }
        for name, (contents, arguments, words) in cases.items():
            with self.subTest(name):
                saved = self.write("mesh.json", contents if isinstance(contents, str)
                                   else json.dumps(contents))
                result = self.plot(saved, *arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertFalse(os.path.exists(self.path("mesh.svg")))
        self.assertEqual(self.plot("--block", "1024",
                                   self.write("two.json", two_sizes)).returncode, 0)
        self.assertEqual(self.plot().returncode, 2)
        self.assertIn("cannot read", self.plot("absent.json").stderr)


if __name__ == "__main__":
    unittest.main()
