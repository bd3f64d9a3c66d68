"""Loopback helpers shared by the cluster, the configuration writer and the benchmarks."""

import socket


def free_port(host="127.0.0.1"):
    """A TCP port of `host` that nothing listens on right now."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]
