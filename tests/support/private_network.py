"""Runs a Python test inside network and mount namespaces of its own: its ports are free,
an nftables counter sees its packets alone, and /etc/hosts can be a fixture's."""

import os
import shutil
import subprocess
import sys

SKIP = 77
_INSIDE = "FLENKO_PRIVATE_NETWORK"


def enter_or_skip():
    """Re-runs this script inside fresh namespaces and exits with its status; returns inside
    them, with loopback up. Exits SKIP, saying why, where namespaces cannot be made."""
    if os.environ.get(_INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        print("SKIPPED: network namespaces need root")
        sys.exit(SKIP)
    for tool in ("unshare", "ip", "nft", "mount"):
        if shutil.which(tool) is None:
            print(f"SKIPPED: no {tool} (scripts/install-deps.sh installs it)")
            sys.exit(SKIP)
    tried = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        print(f"SKIPPED: cannot make network namespaces: {tried.stderr.strip()}")
        sys.exit(SKIP)
    environment = dict(os.environ, **{_INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                             sys.executable, *sys.argv], env=environment).returncode)


def use_hosts_file(text, scratch):
    """Names resolve through text, in this mount namespace only."""
    path = os.path.join(scratch, "hosts")
    with open(path, "w") as out:
        out.write(text)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)
