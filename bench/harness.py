"""What the bench scripts run their measurements with: commands here or in a network
namespace, two namespaces joined by a veth pair, servers started and stopped, FLENKO runs
against a fresh server and the figures read from them, builds of an older commit, medians
and their intervals."""

import json
import math
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SIZES = [1024, 2048, 4096, 8192, 16384, 32767]

# The client's plain-text result lines.
UNITS = {"Byte/s": 1, "KByte/s": 1024, "MByte/s": 1024**2, "GByte/s": 1024**3}
RATE = r" ([0-9.]+) (Byte/s|KByte/s|MByte/s|GByte/s)"
TCP_LINE = re.compile(r"Packet size .* bytes: " + RATE + r" Tx, " + RATE + r" Rx\.")
UDP_LINE = re.compile(
    r"Packet size .* bytes: " + RATE + r" \((-?\d+)%\) Tx, " + RATE + r" \((-?\d+)%\) Rx\."
)


def rate_of(number, unit):
    """Bytes per second from a result line's number and unit."""
    return float(number) * UNITS[unit]


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def inside(namespace, argv):
    """argv as run in namespace, or on this host's own network where namespace is None."""
    return (["ip", "netns", "exec", namespace] if namespace else []) + argv


def median(values):
    """The median of the values there are (None and NaN left out), NaN if none."""
    values = [v for v in values if v is not None and not math.isnan(v)]
    return statistics.median(values) if values else float("nan")


def interval_rank(n):
    """For n values: the rank k whose order statistics x(k) and x(n + 1 - k) hold the median
    with at least 95 % probability (binomial(n, 1/2) law, any distribution), the widest such
    pair; where n is too small for 95 %, k = 1, the whole range. With that pair's coverage."""
    for k in range(n // 2, 0, -1):
        coverage = 1 - 2 * sum(math.comb(n, i) for i in range(k)) / 2**n
        if coverage >= 0.95:
            return k, coverage
    return 1, max(1 - 2 / 2**n, 0.0)


def median_interval(values):
    """The median and a ~95 % interval for it (see interval_rank): (median, low, high)."""
    ordered = sorted(values)
    k, _ = interval_rank(len(ordered))
    return statistics.median(ordered), ordered[k - 1], ordered[len(ordered) - k]


def load_average():
    return os.getloadavg()[0]


used_ports = set()


def fresh_port():
    # A new pair (TCP on P, UDP on P + 1) for every run: the last run's sockets may still
    # sit in TIME_WAIT.
    while True:
        port = random.randrange(20000, 59999)
        if port not in used_ports and port + 1 not in used_ports:
            used_ports.update((port, port + 1))
            return port


class Namespaces:
    """Two network namespaces, server and client (their names), joined by a veth pair whose
    ends have server_address and client_address. open() makes them; close() removes what
    open() made, also when it failed part way."""

    def __init__(self, kind, server_address, client_address):
        tag = os.getpid()
        self.server = f"flenko-{kind}-s{tag}"
        self.client = f"flenko-{kind}-c{tag}"
        self.server_address = server_address
        self.client_address = client_address
        # A link's name has at most 15 characters.
        self.links = {self.server: f"{kind[0]}s{tag}", self.client: f"{kind[0]}c{tag}"}
        self.created = []

    def open(self):
        for ns in (self.server, self.client):
            run(["ip", "netns", "add", ns])
            self.created.append(ns)
        links = self.links
        run(["ip", "link", "add", links[self.server], "netns", self.server, "type", "veth",
             "peer", "name", links[self.client], "netns", self.client])
        for ns, address in ((self.server, self.server_address),
                            (self.client, self.client_address)):
            # nodad: the address is usable at once, not after duplicate detection.
            run(["ip", "-n", ns, "addr", "add", f"{address}/64", "dev", links[ns], "nodad"])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "link", "set", links[ns], "up"])

    def shape(self, mbit):
        """Shapes both ends with tbf to mbit Mbit/s, or takes the shaping off for None."""
        for ns, link in self.links.items():
            subprocess.run(inside(ns, ["tc", "qdisc", "del", "dev", link, "root"]),
                           capture_output=True)
            if mbit:
                burst = max(32, mbit // 8)  # KiB: enough for the rate at a 1 ms timer
                run(inside(ns, ["tc", "qdisc", "add", "dev", link, "root", "tbf", "rate",
                                f"{mbit}mbit", "burst", f"{burst}kb", "latency", "50ms"]))

    def set_mtu(self, mtu):
        for ns, link in self.links.items():
            run(["ip", "-n", ns, "link", "set", "dev", link, "mtu", str(mtu)])

    def close(self):
        for ns in self.created:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.created = []


def stop_process(process, seconds=10):
    """SIGINT, and SIGKILL if it has not ended within seconds (None waits as long as it
    takes)."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """A server, stopped by stop_process with stop_seconds.

    With ready_text it is ready once its stdout and stderr, kept in files, hold that text
    ready_count times. Without, for a long-lived server whose logs nobody reads, its output
    is dropped and it is taken as ready half a second after it starts."""

    def __init__(self, argv, ready_text=None, ready_count=1, stop_seconds=10):
        self.stop_seconds = stop_seconds
        if ready_text is None:
            self.out = self.err = None
            self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            return
        self.out = tempfile.TemporaryFile("w+")
        self.err = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(argv, stdout=self.out, stderr=self.err, text=True)
        deadline = time.monotonic() + 10
        # FLENKO says it on stderr when --json holds stdout, iperf3 on stdout.
        while (self.text(self.out) + self.text(self.err)).count(ready_text) < ready_count:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"server did not start: {' '.join(argv)}\n"
                                   f"{self.text(self.err)}")
            time.sleep(0.02)

    @staticmethod
    def text(file):
        file.seek(0)
        return file.read()

    def lines(self):
        # Whole lines only: the server may be writing the last one.
        whole = self.text(self.out).rpartition("\n")[0]
        return [json.loads(line) for line in whole.splitlines() if line.startswith("{")]

    def wait_for_lines(self, count, seconds=3.0):
        # The server logs a phase just after its last record to the client: the client may
        # be done a moment before.
        deadline = time.monotonic() + seconds
        while len(self.lines()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.lines()

    def stop(self):
        stop_process(self.process, self.stop_seconds)


# The servers start_server started and stop_server has not stopped, for clean_up.
servers = []


def start_server(argv, ready_text, ready_count=1):
    server = Server(argv, ready_text, ready_count)
    servers.append(server)
    return server


def stop_server(server):
    server.stop()
    if server in servers:
        servers.remove(server)


def start_iperf3(nets):
    """An iperf3 server in the server namespace on a fresh port: (server, port)."""
    port = fresh_port()
    server = start_server(inside(nets.server, ["iperf3", "-s", "-p", str(port), "--forceflush"]),
                          "Server listening")
    return server, port


def clean_up(nets, raw, log):
    """Stops what is still running, removes the namespaces, and writes every run's figures
    to raw when asked."""
    for server in list(servers):
        stop_server(server)
    nets.close()
    if raw:
        with open(raw, "w") as out:
            json.dump(log, out, indent=1)


# What went wrong in runs that were run again or gave no figures, for the scripts to list.
troubles = []


def flenko_run(nets, flenko, protocol, seconds, size=None, rate=None, sizes_walked=1,
               extra=(), client_extra=(), server_extra=(), server_flenko=None):
    """One client run against a fresh server, both given the same --rate and --time (and
    extra; client_extra and server_extra go to one side only; the server may be another
    build).
    Returns (client document, server lines). A run whose client leaves no report (killed
    from outside, say: this host is shared) is noted and run again, twice at most."""
    for _ in range(3):
        port = fresh_port()
        common = ["-p", str(port), f"--time={seconds}", "--json"] + list(extra)
        if rate:
            common.append(f"--rate={rate}")
        server = start_server(inside(nets.server, [server_flenko or flenko, "-s", protocol] + common
                                     + list(server_extra)),
                              "server listening.")
        document = None
        try:
            argv = ([flenko, protocol] + (["-b", str(size)] if size else []) + common
                    + list(client_extra))
            timeout = sizes_walked * 2 * seconds + 60
            try:
                done = subprocess.run(inside(nets.client, argv + [nets.server_address]),
                                      capture_output=True, text=True, timeout=timeout)
                document = json.loads(done.stdout)
                lines = server.wait_for_lines(2 * sizes_walked)
            except (json.JSONDecodeError, subprocess.TimeoutExpired) as failure:
                said = failure if isinstance(failure, subprocess.TimeoutExpired) else done
                outcome = ("timed out" if isinstance(failure, subprocess.TimeoutExpired)
                           else f"exit {done.returncode}")
                state = "still running" if server.process.poll() is None else "gone"
                troubles.append(f"{' '.join(argv)}: no report ({outcome}); server {state}")
                print(f"  {troubles[-1]}\n  client said:\n{(said.stdout or '')[-600:]}"
                      f"{(said.stderr or '')[-600:]}\n  server said:\n"
                      f"{Server.text(server.err)[-600:]}", file=sys.stderr, flush=True)
        finally:
            stop_server(server)
        if document is None:
            continue
        wanted = 2 * sizes_walked
        if len(lines) < wanted or any(line.get("bytes_per_second") is None for line in lines):
            troubles.append(f"{' '.join(argv)}: server logged {len(lines)} of {wanted} phase "
                            f"lines: {json.dumps(lines)[:1500]}; it said: "
                            f"{Server.text(server.err)[-800:]!r}")
            print(f"  {troubles[-1]}", file=sys.stderr, flush=True)
        if not document.get("completed"):
            print(f"  run ended early: {document.get('ended_early')}; server said:\n"
                  f"{Server.text(server.err)[-2000:]}", file=sys.stderr, flush=True)
        return document, lines
    raise RuntimeError("three runs in a row left no report")


def server_line(lines, direction, size):
    for line in lines:
        if line.get("direction") == direction and line.get("block_size") == size:
            return line
    return None


def client_phase(document, direction, size):
    for result in document.get("results", []):
        if result.get("block_size") == size:
            return result.get(direction)
    return None


def field(phase, name):
    return None if phase is None else phase.get(name)


def build_before(build_dir, commit):
    """Builds commit in build_dir from a temporary worktree, removed after."""
    worktree = tempfile.mkdtemp(prefix="flenko-before-")
    os.rmdir(worktree)
    run(["git", "-C", ROOT, "worktree", "add", "--detach", worktree, commit])
    try:
        run(["cmake", "-S", worktree, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
             "-DFLENKO_BENCH=ON", "-DFLENKO_TESTS=OFF"])
        run(["nice", "cmake", "--build", build_dir, "-j2", "--target", "flenko"])
    finally:
        subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", worktree],
                       capture_output=True)


def build_commit(build_dir):
    """The commit a build was made from, with "+ changes" where its sources differed; from
    the source folder its CMake cache names."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            source = next(line.split("=", 1)[1].strip() for line in cache
                          if line.startswith("CMAKE_HOME_DIRECTORY:"))
        commit = run(["git", "-C", source, "rev-parse", "--short", "HEAD"]).stdout.strip()
    except (OSError, StopIteration, subprocess.CalledProcessError):
        return "an unknown commit"
    changed = subprocess.run(["git", "-C", source, "diff", "--quiet", "HEAD", "--", "src"],
                             capture_output=True).returncode != 0
    return commit + (" + changes" if changed else "")
