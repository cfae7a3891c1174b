"""Hosts in network namespaces of their own, joined by a bridge in a hub namespace, with
the rate of every ordered pair of hosts set by its own token bucket. Needs root, iproute2.

Each host's egress holds an htb whose classes pick the packets by destination; a tbf under
each class shapes that pair alone, so every path has a rate of its own and the reverse of
a path (its ACKs included) is the other pair's.
"""

import os
import subprocess
import time

PREFIX = "fd00:29"


def run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise OSError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


class BridgedHosts:
    """count hosts named NAMEi (hub: NAMEhub); address(i) is host i's IPv6 address, and
    hub_address the hub's own, from where a host's unshaped traffic can be reached."""

    def __init__(self, count, name=None):
        self.name = name or f"fkm{os.getpid()}"
        self.count = count
        self.hub = self.name + "hub"
        self.hosts = [f"{self.name}h{i}" for i in range(count)]
        self.hub_address = f"{PREFIX}::100"
        self._made = []
        try:
            self._set_up()
        except Exception:
            self.close()
            raise

    def address(self, index):
        return f"{PREFIX}::{index + 1}"

    def _set_up(self):
        for namespace in [self.hub] + self.hosts:
            run("ip", "netns", "add", namespace)
            self._made.append(namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.hub, "addr", "add", f"{self.hub_address}/64", "dev", "br0", "nodad")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for index, host in enumerate(self.hosts):
            port = f"port{index}"
            run("ip", "link", "add", "eth0", "netns", host, "type", "veth", "peer", "name", port,
                "netns", self.hub)
            run("ip", "-n", self.hub, "link", "set", port, "master", "br0", "up")
            run("ip", "-n", host, "addr", "add", f"{self.address(index)}/64", "dev", "eth0",
                "nodad")
            run("ip", "-n", host, "link", "set", "eth0", "up")
        for _ in range(250):
            shown = run("ip", "-n", self.hub, "-o", "link", "show", "master", "br0")
            if shown.count("LOWER_UP") == self.count and "forwarding" in \
                    run("ip", "-n", self.hub, "-d", "-o", "link", "show", "port0") or \
                    shown.count("state UP") == self.count:
                return
            time.sleep(0.02)
        raise OSError("the bridge's ports never came up")

    def shape(self, rates, burst_seconds=0.025):
        """rates[(s, t)]: what host s may send to host t, in Mbit/s. Each bucket holds what its
        rate carries in burst_seconds: so long a lateness of its timer on a busy machine costs
        nothing, and a phase T seconds long gains at most burst_seconds / T."""
        for source, host in enumerate(self.hosts):
            run("tc", "-n", host, "qdisc", "add", "dev", "eth0", "root", "handle", "1:", "htb",
                "default", "99")
            # Scrapes and anything else unshaped.
            run("tc", "-n", host, "class", "add", "dev", "eth0", "parent", "1:", "classid",
                "1:99", "htb", "rate", "10gbit")
            for target in range(self.count):
                if (source, target) not in rates:
                    continue
                classid = f"1:{target + 1}"
                run("tc", "-n", host, "class", "add", "dev", "eth0", "parent", "1:", "classid",
                    classid, "htb", "rate", "10gbit")
                mbit = rates[(source, target)]
                burst = max(8, round(mbit * 1e6 / 8 * burst_seconds / 1024))
                run("tc", "-n", host, "qdisc", "add", "dev", "eth0", "parent", classid, "tbf",
                    "rate", f"{mbit}mbit", "burst", f"{burst}kb", "limit", "1mb")
                run("tc", "-n", host, "filter", "add", "dev", "eth0", "parent", "1:", "protocol",
                    "ipv6", "prio", "1", "u32", "match", "ip6", "dst",
                    f"{self.address(target)}/128", "flowid", classid)

    def command(self, index, argv):
        """argv as run inside host index, at a raised priority so that other load on the
        machine does not hold up its phases; or in the hub, as it is, where index is None."""
        if index is None:
            return ["ip", "netns", "exec", self.hub, *argv]
        return ["ip", "netns", "exec", self.hosts[index], "nice", "-n", "-10", *argv]

    def close(self):
        for namespace in reversed(self._made):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        self._made = []
