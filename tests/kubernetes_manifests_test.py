#!/usr/bin/env python3
"""packaging/kubernetes and packaging/prometheus without a cluster: every object's fields
against the Kubernetes API's models (python3-kubernetes), the references between the
objects, Prometheus's configurations and rules through promtool, and the programs'
command lines through their own parsers."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KUBERNETES = os.path.join(ROOT, "packaging", "kubernetes")
PROMETHEUS = os.path.join(ROOT, "packaging", "prometheus")
sys.path.insert(0, os.path.join(ROOT, "scripts"))

try:
    import yaml
    from kubernetes import client
except ImportError as error:
    print(f"SKIPPED: this python3 lacks {error.name} (apt-get install python3-yaml "
          "python3-kubernetes)")
    sys.exit(77)

from flenko_exporter import command_line  # noqa: E402

MODELS = {"Namespace": "V1Namespace", "ConfigMap": "V1ConfigMap", "DaemonSet": "V1DaemonSet",
          "Deployment": "V1Deployment", "Service": "V1Service",
          "ServiceAccount": "V1ServiceAccount", "ClusterRole": "V1ClusterRole",
          "ClusterRoleBinding": "V1ClusterRoleBinding"}


def problems_of(value, kind, where):
    """Fields the API's model of kind does not have, and values of the wrong type."""
    if kind.startswith("list["):
        if not isinstance(value, list):
            return [f"{where}: not a list"]
        return [p for n, item in enumerate(value) for p in problems_of(item, kind[5:-1],
                                                                       f"{where}[{n}]")]
    if kind.startswith("dict("):
        inner = kind[5:-1].split(", ", 1)[1]
        if not isinstance(value, dict):
            return [f"{where}: not a mapping"]
        return [p for key, item in value.items() for p in problems_of(item, inner,
                                                                      f"{where}.{key}")]
    simple = {"str": str, "int": int, "bool": bool, "float": (int, float), "datetime": str}
    if kind in simple:
        wrong = not isinstance(value, simple[kind]) or (kind == "int" and isinstance(value, bool))
        return [f"{where}: {value!r} is not {kind}"] if wrong else []
    if kind == "object":
        return []
    model = getattr(client, kind)
    if not isinstance(value, dict):
        return [f"{where}: not a {kind}"]
    fields = {json_name: attribute for attribute, json_name in model.attribute_map.items()}
    found = []
    for key, item in value.items():
        if key not in fields:
            found.append(f"{where}.{key}: no such field of {kind}")
        else:
            found += problems_of(item, model.openapi_types[fields[key]], f"{where}.{key}")
    return found


def load_all():
    objects = []
    for name in sorted(os.listdir(KUBERNETES)):
        if name.endswith(".yaml"):
            with open(os.path.join(KUBERNETES, name)) as text:
                objects += [(name, item) for item in yaml.safe_load_all(text) if item]
    return objects


def find(objects, kind, name):
    matching = [item for _, item in objects
                if item["kind"] == kind and item["metadata"]["name"] == name]
    return matching[0] if matching else None


def substitute(argument, values):
    """Kubernetes's $(VAR) in a container's command."""
    return re.sub(r"\$\(([A-Z_]+)\)", lambda match: values[match[1]], argument)


class ManifestsTest(unittest.TestCase):
    def setUp(self):
        self.objects = load_all()

    def test_fields_are_the_apis(self):
        self.assertEqual({item["kind"] for _, item in self.objects}, set(MODELS))
        for name, item in self.objects:
            with self.subTest(f"{name}: {item['kind']} {item['metadata']['name']}"):
                self.assertEqual(problems_of(item, MODELS[item["kind"]], item["kind"]), [])

    def test_references_hold(self):
        objects = self.objects
        for _, item in objects:
            if item["kind"] not in ("DaemonSet", "Deployment"):
                continue
            spec = item["spec"]
            pod = spec["template"]["spec"]
            with self.subTest(item["metadata"]["name"]):
                labels = spec["template"]["metadata"]["labels"]
                self.assertLessEqual(spec["selector"]["matchLabels"].items(), labels.items())
                if "serviceAccountName" in pod:
                    self.assertIsNotNone(find(objects, "ServiceAccount", pod["serviceAccountName"]))
                volumes = {volume["name"]: volume for volume in pod.get("volumes", [])}
                for container in pod["containers"]:
                    for source in container.get("envFrom", []):
                        self.assertIsNotNone(find(objects, "ConfigMap",
                                                  source["configMapRef"]["name"]))
                    for mount in container.get("volumeMounts", []):
                        self.assertIn(mount["name"], volumes)
                for volume in volumes.values():
                    if "configMap" in volume:
                        self.assertIsNotNone(find(objects, "ConfigMap",
                                                  volume["configMap"]["name"]))
        binding = find(objects, "ClusterRoleBinding", "flenko-mesh")
        self.assertIsNotNone(find(objects, "ClusterRole", binding["roleRef"]["name"]))
        for subject in binding["subjects"]:
            account = find(objects, "ServiceAccount", subject["name"])
            self.assertEqual(account["metadata"]["namespace"], subject["namespace"])
        # The node's own network, on every node.
        daemons = find(objects, "DaemonSet", "flenko")["spec"]["template"]["spec"]
        self.assertTrue(daemons["hostNetwork"])
        self.assertEqual(daemons["tolerations"], [{"operator": "Exists"}])

    def test_command_lines_parse(self):
        settings = find(self.objects, "ConfigMap", "flenko-settings")["data"]
        values = dict(settings, NODE_IP="10.1.2.3")
        pod = find(self.objects, "DaemonSet", "flenko")["spec"]["template"]["spec"]
        exporter = [c for c in pod["containers"] if c["name"] == "exporter"][0]["command"]
        options = command_line.parse_options([substitute(a, values) for a in exporter[1:]],
                                             exporter[0])
        self.assertEqual(options.listen[1:], ("10.1.2.3", 9870))
        self.assertEqual(options.limits.server_time, float(settings["FLENKO_SERVER_TIME"]))
        # flenko-mesh as beside Prometheus, for the 34 nodes its interval is said to hold.
        pod = find(self.objects, "Deployment", "prometheus")["spec"]["template"]["spec"]
        mesh = [c for c in pod["containers"] if c["name"] == "mesh-targets"][0]["command"]
        self.assertIn(f"--server-time={settings['FLENKO_SERVER_TIME']}", mesh)
        with tempfile.TemporaryDirectory() as directory:
            arguments = [a for a in mesh[1:] if a not in ("--kubernetes", "--watch=60")]
            arguments = [a.replace("/etc/prometheus/targets", directory) for a in arguments]
            nodes = [f"n{i}=10.0.0.{i}" for i in range(1, 35)]
            for count, status in ((34, 0), (35, 1)):
                with self.subTest(nodes=count):
                    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts",
                                                                        "flenko-mesh"),
                                           *arguments, *nodes[:count],
                                           *(["n35=10.0.0.35"] if count == 35 else [])],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, status, done.stderr)


@unittest.skipIf(shutil.which("promtool") is None, "no promtool (apt-get install prometheus)")
class PrometheusFilesTest(unittest.TestCase):
    def promtool(self, *arguments):
        done = subprocess.run(["promtool", "check", *arguments], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_example_configuration_and_rules(self):
        self.promtool("config", os.path.join(PROMETHEUS, "prometheus.yml"))
        self.promtool("rules", os.path.join(PROMETHEUS, "flenko-rules.yml"))

    def test_the_clusters_configuration(self):
        data = find(load_all(), "ConfigMap", "flenko-prometheus")["data"]
        with open(os.path.join(PROMETHEUS, "flenko-rules.yml")) as text:
            self.assertEqual(data["flenko-rules.yml"], text.read())
        with tempfile.TemporaryDirectory() as directory:
            for name, text in data.items():
                with open(os.path.join(directory, name), "w") as out:
                    out.write(text.replace("/etc/prometheus/config/", directory + "/"))
            self.promtool("config", os.path.join(directory, "prometheus.yml"))


if __name__ == "__main__":
    unittest.main()
