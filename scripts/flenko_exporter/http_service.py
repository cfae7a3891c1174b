"""The exporter's HTTP side: GET /probe runs a probe, GET /metrics gives the exporter's own
figures; http.server serves them and prometheus_client writes every answer."""

import http.server
import logging
import socket
import urllib.parse

from prometheus_client import CONTENT_TYPE_LATEST, REGISTRY, CollectorRegistry, Counter, \
    generate_latest

from flenko_exporter import probe, probe_metrics, probe_request, target_check

# Prometheus's own default, for a scraper that does not send its timeout.
DEFAULT_TIMEOUT = 10.0

PROBES = Counter("flenko_exporter_probes", "Probes run.")
FAILED = Counter("flenko_exporter_probes_failed", "Probes that failed, by reason.", ["reason"])
SECONDS = Counter("flenko_exporter_probe_seconds", "Seconds spent in probes, waiting included.")
REFUSED = Counter("flenko_exporter_requests_refused",
                  "Probe requests refused: a bad parameter (400) or a target outside "
                  "--targets (403).", ["code"])

log = logging.getLogger("flenko-exporter")


class Settings:
    def __init__(self, prefixes, flenko, limits, timeout_offset):
        self.prefixes = prefixes
        self.flenko = flenko
        self.limits = limits
        self.timeout_offset = timeout_offset
        self.turns = probe.ServerTurns()


class Handler(http.server.BaseHTTPRequestHandler):
    settings = None  # set by make_server
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        log.debug("%s %s", self.address_string(), format % args)

    def _answer(self, code, body, content_type="text/plain; charset=utf-8"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):  # noqa: N802 - http.server's name
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/probe":
            self._probe(url.query)
        elif url.path == "/metrics":
            self._answer(200, generate_latest(REGISTRY), CONTENT_TYPE_LATEST)
        elif url.path == "/":
            self._answer(200, "flenko-exporter: GET /probe?target=HOST runs a probe; "
                              "GET /metrics gives this exporter's own figures.\n")
        else:
            self._answer(404, "not found: /probe and /metrics are here\n")

    def _timeout(self):
        header = self.headers.get("X-Prometheus-Scrape-Timeout-Seconds")
        try:
            timeout = float(header) if header is not None else DEFAULT_TIMEOUT
        except ValueError:
            timeout = DEFAULT_TIMEOUT
        return max(0.0, timeout - self.settings.timeout_offset)

    def _probe(self, query):
        settings = self.settings
        try:
            request = probe_request.parse_probe_query(query, settings.limits.max_time)
        except probe_request.BadParameter as error:
            REFUSED.labels("400").inc()
            self._answer(400, f"{error}\n")
            return
        try:
            address = target_check.allowed_address(request.host, settings.prefixes)
        except target_check.OutsideTargets as error:
            REFUSED.labels("403").inc()
            log.warning("refused target %s (%s) from %s: outside --targets", request.host,
                        error, self.address_string())
            self._answer(403, f"target {request.host} ({error}) is outside --targets\n")
            return
        except (socket.gaierror, UnicodeError) as error:
            self._answer(400, f"bad parameter target: {request.host}: "
                              f"{getattr(error, 'strerror', None) or error}\n")
            REFUSED.labels("400").inc()
            return
        done = probe.run_probe(request, address, settings.flenko, settings.limits,
                               settings.turns, self._timeout())
        reason = done.outcome.reason
        PROBES.inc()
        SECONDS.inc(done.seconds)
        if reason is not None:
            FAILED.labels(reason).inc()
        log.info("probe target=%s address=%s port=%d protocol=%s block=%d start=%s end=%.3f "
                 "seconds=%.3f result=%s%s", request.host, address, request.port,
                 request.protocol, request.block,
                 f"{done.started:.3f}" if done.started is not None else "-", done.ended,
                 done.seconds, reason or "success",
                 f" detail={done.outcome.detail!r}" if reason else "")
        registry = CollectorRegistry(auto_describe=False)
        registry.register(probe_metrics.ProbeCollector(done.outcome.document, reason,
                                                       done.seconds))
        self._answer(200, generate_latest(registry), CONTENT_TYPE_LATEST)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            # Every address means IPv4 too; a given IPv6 address only itself.
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY,
                                   int(self.server_address[0] != "::"))
        super().server_bind()


def make_server(family, host, port, settings):
    handler = type("BoundHandler", (Handler,), {"settings": settings})
    server_class = type("BoundServer", (_Server,), {"address_family": family})
    return server_class((host, port), handler)
