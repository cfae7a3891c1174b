#!/usr/bin/env python3
"""The schedule: flenko-mesh's targets and slots, and when an exporter may start a probe."""

import collections
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
MESH = os.path.join(ROOT, "scripts", "flenko-mesh")

from flenko_exporter import budget, probe_request  # noqa: E402
from flenko_exporter.probe_request import Slot  # noqa: E402


class WindowTest(unittest.TestCase):
    def test_start_within_the_slot_window(self):
        # A 60 s cycle of 6 windows of 10 s: slot 2 opens at 20 s past each whole minute.
        slot = Slot(2, 6, 60.0)
        base = 1_800_000_000.0  # a whole minute
        # now (seconds past base), need: (start, end) past base, or None
        cases = {
            "before, waits": (5, 4, (20, 30)),
            "inside, starts now": (22, 4, (22, 30)),
            "inside, just fits": (26, 4, (26, 30)),
            "inside, too late: the next cycle": (26.5, 4, (80, 90)),
            "after, the next cycle": (45, 4, (80, 90)),
            "window of the cycle before": (-35, 4, (-35, -30)),
            "as long as the window": (20, 10, (20, 30)),
            "longer than the window": (20, 10.5, None),
        }
        for name, (now, need, expected) in cases.items():
            with self.subTest(name):
                found = budget.window_after(base + now, slot, need)
                if expected is None:
                    self.assertIsNone(found)
                else:
                    self.assertAlmostEqual(found[0] - base, expected[0])
                    self.assertAlmostEqual(found[1] - base, expected[1])
                    self.assertLessEqual(found[0] + need, found[1] + 1e-9)

    def test_sending_time_fits_what_is_left(self):
        limits = budget.Limits(server_time=2.0, max_time=10.0)
        # asked, seconds left: chosen
        cases = {(None, 20.0): 2.0, (None, 3.5): 1.0, (None, 2.55): None,
                 (5.0, 7.5): 5.0, (5.0, 7.4): None}
        for (asked, left), expected in cases.items():
            with self.subTest(asked=asked, left=left):
                chosen = budget.sending_time(limits, asked, 100.0, 100.0 + left, 0.1)
                if expected is None:
                    self.assertIsNone(chosen)
                else:
                    self.assertAlmostEqual(chosen, expected)


class FlenkoMeshTest(unittest.TestCase):
    def mesh(self, *arguments):
        return subprocess.run([sys.executable, MESH, *arguments], capture_output=True,
                              text=True, timeout=60)

    def test_every_pair_once_and_no_host_twice_in_a_slot(self):
        for count in (2, 3, 4, 7, 10):
            with self.subTest(hosts=count):
                hosts = [f"h{i}=fd00::{i + 1}" for i in range(count)]
                result = self.mesh("--interval=3600", "--server-time=2", "--time=1", *hosts)
                self.assertEqual(result.returncode, 0, result.stderr)
                groups = json.loads(result.stdout)
                pairs = [(g["labels"]["source"], g["labels"]["target"]) for g in groups]
                self.assertEqual(len(pairs), count * (count - 1))
                self.assertEqual(len(set(pairs)), len(pairs))
                in_slot = collections.defaultdict(list)
                for group in groups:
                    labels = group["labels"]
                    in_slot[labels["__param_slot"]] += [labels["source"], labels["target"]]
                    # The exporter reached is the source's; what it is asked, it accepts.
                    source = int(labels["source"][1:])
                    self.assertEqual(group["targets"], [f"[fd00::{source + 1}]:9870"])
                    query = urllib.parse.urlencode(
                        {key[len("__param_"):]: value for key, value in labels.items()
                         if key.startswith("__param_")})
                    request = probe_request.parse_probe_query(query, 10)
                    self.assertEqual(request.time, 1.0)
                    self.assertEqual(request.host, f"fd00::{int(labels['target'][1:]) + 1}")
                for members in in_slot.values():
                    self.assertEqual(len(members), len(set(members)), members)

    def test_scrape_job_and_refusals(self):
        with tempfile.TemporaryDirectory() as directory:
            job = os.path.join(directory, "job.yml")
            result = self.mesh("--interval=60", "--server-time=2", f"--scrape-config={job}",
                               "--targets-path=/srv/mesh.json", "a=192.0.2.1", "b=192.0.2.2")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(job) as text:
                written = text.read()
            for line in ("metrics_path: /probe", "scrape_interval: 60s", "scrape_timeout: 60s",
                         "- /srv/mesh.json"):
                self.assertIn(line, written)
        # 4 hosts: 6 slots; a probe of 2 + 2 s needs windows of 9.5 s, 57 s in all.
        refused = {
            "interval too short": ["--interval=56", "--server-time=2", "a", "b", "c", "d"],
            "one host": ["a"],
            "one name twice": ["a=192.0.2.1", "a=192.0.2.2"],
            "a bad block size": ["--block=64m", "a", "b"],
        }
        for name, arguments in refused.items():
            with self.subTest(name):
                result = self.mesh(*arguments)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout, "")
                self.assertIn("flenko-mesh: ", result.stderr)
        self.assertEqual(self.mesh("--interval=57", "--server-time=2", "a", "b", "c",
                                   "d").returncode, 0)
        # UDP probes run two streams, so that the client binds no port of the host's server.
        udp = json.loads(self.mesh("--protocol=udp", "a", "b").stdout)
        self.assertEqual({group["labels"]["__param_parallel"] for group in udp}, {"2"})


class ClusterNodesTest(unittest.TestCase):
    def test_ready_nodes_by_their_internal_address(self):
        try:
            from kubernetes.client import (V1Node, V1NodeAddress, V1NodeCondition,
                                           V1NodeStatus, V1ObjectMeta)
        except ImportError:
            self.skipTest("no python3-kubernetes")
        from flenko_exporter import kubernetes_nodes

        def node(name, ready, *addresses):
            return V1Node(metadata=V1ObjectMeta(name=name), status=V1NodeStatus(
                conditions=[V1NodeCondition(type="Ready", status=ready)],
                addresses=[V1NodeAddress(type=kind, address=address)
                           for kind, address in addresses]))

        nodes = [node("b", "True", ("Hostname", "b"), ("ExternalIP", "192.0.2.2"),
                      ("InternalIP", "10.0.0.2")),
                 node("a", "True", ("InternalIP", "fd00::1"), ("InternalIP", "10.0.0.1")),
                 node("c", "Unknown", ("InternalIP", "10.0.0.3")),
                 node("d", "True", ("ExternalIP", "192.0.2.4")),
                 node("e", "True", ("Hostname", "e"))]
        self.assertEqual([(h.name, h.address) for h in kubernetes_nodes.node_hosts(nodes)],
                         [("a", "[fd00::1]"), ("b", "10.0.0.2"), ("d", "192.0.2.4")])


if __name__ == "__main__":
    unittest.main()
