"""flenko-exporter's options."""

import argparse
import os
import shutil

from flenko_exporter import budget, listen_address, target_check

DEFAULT_SERVER_TIME = 6.0
DEFAULT_MAX_TIME = 10.0


def default_flenko(script):
    """The flenko installed beside this script (the package's /usr/bin), else the one on PATH."""
    beside = os.path.join(os.path.dirname(os.path.realpath(script)), "flenko")
    if os.access(beside, os.X_OK):
        return beside
    return shutil.which("flenko") or "flenko"


def _seconds(low, high):
    def parse(text):
        value = float(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is not {low:g} to {high:g}")
        return value
    return parse


def parse_options(argv, script):
    parser = argparse.ArgumentParser(
        prog="flenko-exporter",
        description="Runs a FLENKO client against a server for each Prometheus scrape of "
                    "/probe?target=HOST[:PORT] and answers with its figures; /metrics gives "
                    "the exporter's own.")
    parser.add_argument("--listen", required=True, metavar="[ADDRESS]:PORT",
                        help="where to serve HTTP: 127.0.0.1:9870, [::1]:9870, or :9870 for "
                             "every address")
    parser.add_argument("--targets", required=True, metavar="PREFIX[,PREFIX...]",
                        help="the only IPv6 or IPv4 prefixes or addresses probes may reach; "
                             "any other target is refused with HTTP 403")
    parser.add_argument("--flenko", default=default_flenko(script), metavar="PATH",
                        help="the flenko binary (default: the installed one)")
    parser.add_argument("--server-time", type=_seconds(0.1, 3600), default=DEFAULT_SERVER_TIME,
                        metavar="SECONDS",
                        help="the length of the phases the servers send, their --time "
                             "(default 6), which a probe's length includes")
    parser.add_argument("--max-time", type=_seconds(0.1, 3600), default=DEFAULT_MAX_TIME,
                        metavar="SECONDS",
                        help="the longest sending phase a probe may ask for with time= "
                             "(default 10)")
    parser.add_argument("--timeout-offset", type=_seconds(0, 60), default=0.5,
                        metavar="SECONDS",
                        help="kept from the scrape timeout for the answer to travel "
                             "(default 0.5)")
    parser.add_argument("--verbose", action="store_true", help="log every HTTP request")
    options = parser.parse_args(argv)
    try:
        options.listen = listen_address.parse_listen(options.listen)
        options.targets = target_check.parse_prefixes(options.targets)
    except ValueError as error:
        parser.error(str(error))
    options.limits = budget.Limits(server_time=options.server_time, max_time=options.max_time)
    return options
