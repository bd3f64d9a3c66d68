"""Loopback helpers shared by the cluster, the configuration writer and the benchmarks."""

import socket


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
