"""A probe's figures as Prometheus metrics, from the client's JSON document.

Rates in bytes per second, times in seconds and loss as a ratio, as Prometheus names them;
every figure of a phase carries its block size and direction (tx: the probing host sent,
rx: the server sent). Figures a run lacks (UDP has no retransmits, a client without
--latency no latency) are left out, never given as zero.
"""

from prometheus_client.core import GaugeMetricFamily

from flenko_exporter.client_run import REASONS

_QUANTILES = (("min_ms", "0"), ("median_ms", "0.5"), ("p90_ms", "0.9"), ("p99_ms", "0.99"),
              ("max_ms", "1"))


def _number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


class _Families:
    """Metric families made on first use, in a fixed order."""

    def __init__(self):
        self._families = {}

    def add(self, name, documentation, labels, value):
        value = _number(value)
        if value is None:
            return
        if name not in self._families:
            self._families[name] = GaugeMetricFamily(name, documentation, labels=list(labels))
        self._families[name].add_metric(list(labels.values()), value)

    def all(self):
        return list(self._families.values())


def _phase_figures(families, labels, phase):
    families.add("flenko_probe_bytes_per_second", "Rate of the phase, bytes per second.",
                 labels, phase.get("bytes_per_second"))
    families.add("flenko_probe_phase_seconds", "Length of the phase as timed.", labels,
                 phase.get("seconds"))
    families.add("flenko_probe_phase_failed", "1 where the phase could not be timed.", labels,
                 int(bool(phase.get("failed"))))
    loss = _number(phase.get("loss_percent"))
    if loss is not None:
        families.add("flenko_probe_loss_ratio", "UDP datagrams lost, as a share of those sent.",
                     labels, loss / 100)
    tcp = phase.get("tcp_info")
    if isinstance(tcp, dict):
        families.add("flenko_probe_tcp_retransmits",
                     "Segments the probing host retransmitted in its sending phase.", labels,
                     tcp.get("retransmits"))
        # The sender's smoothed RTT, or the receiver's own estimate in the other direction.
        rtt = _number(tcp.get("rtt_ms"))
        rtt = rtt if rtt is not None else _number(tcp.get("rcv_rtt_ms"))
        if rtt is not None:
            families.add("flenko_probe_rtt_seconds", "TCP's round-trip time at the phase's end.",
                         labels, rtt / 1000)


def _stream_figures(families, labels, phase):
    families.add("flenko_probe_fairness_jain_index",
                 "Jain's index of the streams' rates (--parallel).", labels,
                 phase.get("jain_index"))
    families.add("flenko_probe_failed_streams", "Streams that failed (--parallel).", labels,
                 phase.get("failed_streams"))


def _latency_figures(families, direction, latency):
    if not isinstance(latency, dict):
        return
    for key, quantile in _QUANTILES:
        value = _number(latency.get(key))
        if value is not None:
            families.add("flenko_probe_latency_seconds",
                         "Round trips of the latency probes, by quantile.",
                         {"direction": direction, "quantile": quantile}, value / 1000)
    value = _number(latency.get("trimmed_mean_ms"))
    if value is not None:
        families.add("flenko_probe_latency_trimmed_mean_seconds",
                     "Trimmed mean of the latency probes' round trips.",
                     {"direction": direction}, value / 1000)
    value = _number(latency.get("added_ms"))
    if value is not None:
        families.add("flenko_probe_latency_added_seconds",
                     "Median round trip under load less the idle one.",
                     {"direction": direction}, value / 1000)
    families.add("flenko_probe_responsiveness_rpm", "Round trips per minute under this load.",
                 {"direction": direction}, latency.get("rpm"))
    for count in ("sent", "answered", "lost"):
        families.add("flenko_probe_latency_probes", "Latency probes by what became of them.",
                     {"direction": direction, "outcome": count}, latency.get(count))


class ProbeCollector:
    """What one probe found, for a registry of its own."""

    def __init__(self, document, reason, seconds):
        self.document = document
        self.reason = reason
        self.seconds = seconds

    def collect(self):
        families = _Families()
        families.add("flenko_probe_success", "1 where every phase of the probe was measured.",
                     {}, int(self.reason is None))
        families.add("flenko_probe_duration_seconds", "How long the probe took, waiting included.",
                     {}, self.seconds)
        for reason in REASONS:
            families.add("flenko_probe_failure_reason", "1 for the reason the probe failed.",
                         {"reason": reason}, int(reason == self.reason))
        document = self.document or {}
        for result in document.get("results", []):
            for direction in ("tx", "rx"):
                phase = result.get(direction)
                if isinstance(phase, dict):
                    labels = {"block_size": str(result["block_size"]), "direction": direction}
                    _phase_figures(families, labels, phase)
                    # A run over one stream says nothing of fairness.
                    if (_number(document.get("parallel")) or 1) > 1:
                        _stream_figures(families, labels, phase)
                    _latency_figures(families, direction, phase.get("latency"))
        _latency_figures(families, "idle", document.get("latency_idle"))
        yield from families.all()
