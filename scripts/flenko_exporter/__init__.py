"""The exporter's parts: flenko-exporter runs FLENKO clients for Prometheus's scrapes."""
