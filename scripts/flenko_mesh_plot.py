"""A FLENKO mesh's figures, as Prometheus holds them, drawn as heat maps: one row per
sending host, one column per receiving host.

Each path is read by its receiver: the path from A to B is the rx phase of B's probe of A
(a sender also counts what still sits in its socket buffer when its phase ends). The
second panel is UDP's loss on that path where the figures have loss, else TCP's round-trip
time as the sender's probe of the path saw it under load.
"""

import json
import math
import re
import urllib.parse
import urllib.request

import flenko_plot

QUERY = '{__name__=~"flenko_probe_(bytes_per_second|rtt_seconds|loss_ratio)"%s}'
# name: (metric, direction, path from the probe's (source, target), label, scale)
PANELS = {
    "rate": ("flenko_probe_bytes_per_second", "rx", lambda s, t: (t, s),
             "Rate (Mbit/s), as received", 8e-6),
    "loss": ("flenko_probe_loss_ratio", "rx", lambda s, t: (t, s), "UDP loss (%)", 100.0),
    "rtt": ("flenko_probe_rtt_seconds", "tx", lambda s, t: (s, t),
            "TCP round-trip time under load (ms)", 1000.0),
}


class MeshError(Exception):
    """Why the figures cannot be drawn."""


def query_prometheus(url, selector="", timeout=30):
    """Prometheus's answer to the query of every figure plot-mesh draws."""
    query = QUERY % ("," + selector if selector else "")
    address = url.rstrip("/") + "/api/v1/query?" + urllib.parse.urlencode({"query": query})
    try:
        with urllib.request.urlopen(address, timeout=timeout) as answer:
            return json.load(answer)
    except (OSError, ValueError) as error:
        raise MeshError(f"{url}: {error}") from None


def samples(answer):
    """(labels, value) of each series of an instant query's answer."""
    if not isinstance(answer, dict) or answer.get("status") != "success" or \
            not isinstance(answer.get("data"), dict) or \
            answer["data"].get("resultType") != "vector":
        raise MeshError("not an answer of Prometheus's /api/v1/query with a vector")
    found = []
    for series in answer["data"].get("result", []):
        try:
            labels = series["metric"]
            value = float(series["value"][1])
        except (KeyError, IndexError, TypeError, ValueError):
            raise MeshError("a series without metric labels and a value") from None
        if labels.get("__name__", "").startswith("flenko_probe_"):
            if "source" not in labels or "target" not in labels:
                raise MeshError(f"{labels['__name__']} without source and target labels")
            found.append((labels, value))
    return found


def block_sizes(found):
    return sorted({int(labels["block_size"]) for labels, _ in found if "block_size" in labels})


def matrix(found, panel, block):
    """{(from, to): value} of panel, in its unit, for one block size."""
    metric, direction, path, _, scale = PANELS[panel]
    cells = {}
    for labels, value in found:
        if labels.get("__name__") == metric and labels.get("direction") == direction and \
                labels.get("block_size") == str(block) and math.isfinite(value):
            cells[path(labels["source"], labels["target"])] = value * scale
    return cells


def _natural(name):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def hosts_of(found):
    return sorted({labels[key] for labels, _ in found for key in ("source", "target")},
                  key=_natural)


def draw(found, out_path, block=None, second=None, title=None):
    sizes = block_sizes(found)
    if not sizes:
        raise MeshError("no flenko_probe_ figures with a block size")
    if block is None:
        if len(sizes) > 1:
            raise MeshError(f"block sizes {', '.join(map(str, sizes))}: choose one with --block")
        block = sizes[0]
    elif block not in sizes:
        raise MeshError(f"no figures of block size {block} (there are {sizes})")
    if second is None:
        second = "loss" if matrix(found, "loss", block) else "rtt"
    hosts = hosts_of(found)
    panels = ["rate", second]
    plt = flenko_plot.pyplot()
    size = 1.6 + 0.55 * len(hosts)
    figure, axes = plt.subplots(1, 2, figsize=(2 * size + 2, size), squeeze=False)
    for ax, panel in zip(axes[0], panels):
        cells = matrix(found, panel, block)
        grid = [[cells.get((a, b), math.nan) for b in hosts] for a in hosts]
        colours = plt.get_cmap("viridis" if panel == "rate" else "magma_r").copy()
        colours.set_bad("#dddddd")
        image = ax.imshow(grid, cmap=colours, vmin=0 if panel != "rtt" else None)
        for i, a in enumerate(hosts):
            for j, b in enumerate(hosts):
                if (a, b) in cells:
                    red, green, blue, _ = image.cmap(image.norm(cells[(a, b)]))
                    light = 0.299 * red + 0.587 * green + 0.114 * blue > 0.5
                    ax.text(j, i, f"{cells[(a, b)]:.3g}", ha="center", va="center", fontsize=8,
                            color="black" if light else "white")
        ax.set_xticks(range(len(hosts)), hosts, rotation=45, ha="right")
        ax.set_yticks(range(len(hosts)), hosts)
        ax.set_xlabel("to (receiving host)")
        ax.set_ylabel("from (sending host)")
        ax.set_title(PANELS[panel][3])
        figure.colorbar(image, ax=ax, shrink=0.8)
    figure.suptitle(title or f"FLENKO mesh, block size {flenko_plot.size_label(block)}")
    figure.tight_layout()
    flenko_plot.save(plt, figure, out_path)
