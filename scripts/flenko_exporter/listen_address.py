"""--listen=[ADDRESS]:PORT: where the exporter's HTTP server binds, and nowhere else."""

import ipaddress
import re
import socket

_BRACKETED = re.compile(r"^\[(?P<host>[^\]]*)\]:(?P<port>[0-9]+)$")
_PLAIN = re.compile(r"^(?P<host>[^:\[\]]*):(?P<port>[0-9]+)$")


def parse_listen(text):
    """(family, host, port) to bind; an empty ADDRESS means every address, IPv6 and IPv4."""
    match = _BRACKETED.match(text) or _PLAIN.match(text)
    if match is None:
        raise ValueError(f"--listen={text}: give [ADDRESS]:PORT, as 127.0.0.1:9870, "
                         "[::1]:9870 or :9870")
    port = int(match["port"])
    if not 0 < port < 65536:
        raise ValueError(f"--listen={text}: port {port} is not 1 to 65535")
    host = match["host"]
    if host == "":
        return socket.AF_INET6, "::", port
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        try:
            found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except socket.gaierror as error:
            raise ValueError(f"--listen={text}: {host}: {error.strerror}") from None
        family, _, _, _, sockaddr = found[0]
        return family, sockaddr[0], port
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    return family, str(address), port
