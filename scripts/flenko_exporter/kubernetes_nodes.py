"""A cluster's nodes as mesh hosts, through the Kubernetes API (python3-kubernetes).

Inside a pod the service account's token is used (it needs get, list and watch on nodes,
packaging/kubernetes/rbac.yaml); elsewhere the user's kubeconfig.
"""

from flenko_exporter import mesh_plan


def _ready(node):
    conditions = (node.status.conditions or []) if node.status else []
    return any(c.type == "Ready" and c.status == "True" for c in conditions)


def node_hosts(nodes):
    """Ready nodes with an InternalIP (else an ExternalIP), by name: a node that is not
    ready would only fail every probe of its pairs."""
    hosts = []
    for node in nodes:
        if not _ready(node):
            continue
        addresses = (node.status.addresses or []) if node.status else []
        for kind in ("InternalIP", "ExternalIP"):
            found = [a.address for a in addresses if a.type == kind]
            if found:
                hosts.append(mesh_plan.parse_host(f"{node.metadata.name}={found[0]}"))
                break
    return sorted(hosts, key=lambda host: host.name)


def cluster_hosts(label_selector=""):
    from kubernetes import client, config

    try:
        config.load_incluster_config()
    except config.ConfigException:
        config.load_kube_config()
    nodes = client.CoreV1Api().list_node(label_selector=label_selector).items
    return node_hosts(nodes)
