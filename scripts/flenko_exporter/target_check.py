"""Which servers a probe may reach: only addresses inside the --targets prefixes.

A name is resolved here, checked, and the client is handed the checked address, never the
name, so that a second lookup cannot lead it elsewhere.
"""

import ipaddress
import re
import socket

DEFAULT_PORT = 18767

_BRACKETED = re.compile(r"^\[(?P<host>[^\]]+)\](:(?P<port>[0-9]+))?$")
_HOST_PORT = re.compile(r"^(?P<host>[^:\[\]]+):(?P<port>[0-9]+)$")


class OutsideTargets(Exception):
    """The target, or every address its name has, lies outside --targets."""


def parse_prefixes(text):
    prefixes = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        try:
            prefixes.append(ipaddress.ip_network(item, strict=False))
        except ValueError:
            raise ValueError(f"--targets: {item} is not an IPv6 or IPv4 prefix or address") \
                from None
    if not prefixes:
        raise ValueError("--targets: give at least one prefix")
    return prefixes


def split_target(text):
    """(host, port) of HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; ValueError when malformed."""
    match = _BRACKETED.match(text) or _HOST_PORT.match(text)
    if match is not None:
        host, port = match["host"], match["port"]
    elif text and "/" not in text and not text.startswith("-") and " " not in text:
        host, port = text, None  # a bare name, IPv4 or IPv6 address
    else:
        raise ValueError("give HOST, HOST:PORT or [IPV6]:PORT")
    if port is None:
        return host, DEFAULT_PORT
    number = int(port)
    # The server's UDP benchmark uses the port after this one.
    if not 0 < number < 65535:
        raise ValueError(f"port {number} is not 1 to 65534")
    return host, number


def _plain(address):
    """IPv4-mapped IPv6 addresses are checked as the IPv4 address they carry."""
    if address.version == 6 and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def inside(address, prefixes):
    address = _plain(address)
    return any(address.version == prefix.version and address in prefix for prefix in prefixes)


def allowed_address(host, prefixes):
    """The first of host's addresses inside prefixes, as text; raises OutsideTargets naming
    what the host resolved to where none is, socket.gaierror where it does not resolve."""
    try:
        addresses = [ipaddress.ip_address(host.split("%")[0])]
    except ValueError:
        found = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
        addresses = [ipaddress.ip_address(entry[4][0].split("%")[0]) for entry in found]
    for address in addresses:
        if inside(address, prefixes):
            return str(_plain(address))
    raise OutsideTargets(", ".join(sorted({str(a) for a in addresses})))
