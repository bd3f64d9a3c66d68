"""Loopback helpers shared by the cluster, the configuration writer, the processes the tests
start and the benchmarks."""

import socket
import time


def free_port(host="127.0.0.1"):
    """A TCP port of `host` that nothing listens on right now."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_listening(proc, host, port, timeout=30, what="server", report=lambda: ""):
    """Returns once `host:port` takes a connection. Raises AssertionError when `proc` ends
    first, with `report()` telling why, or when `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited with {proc.returncode}: {report()}")
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} did not listen in time")
