"""Memory and GET / latency of liftpass while many floor queries wait at the gate.

Starts its own throwaway PostgreSQL cluster, runs `liftpass updatedb` and starts
`liftpass start` (standard output to a file). After a warm-up it reads the idle
resident set, then opens N connections that each send GET /calc?request_id=x; the
gate lets one through every 4 s, so practically all of them stay waiting in the
handler. Once every connection is in, it reads the resident set again and times
GET / on a separate keep-alive connection, and compares with the same timing
before the waiters came.
"""

import argparse
import json
import os
import resource
import socket
import time

from bench_service import database_ready
from support.config import packaged_fields
from support.client import read_reply
from support.constants import INDEX_BODY
from support.server import Server

WAITER = b"GET /calc?request_id=x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: waiter\r\n\r\n"
INDEX_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def time_index(port, count):
    """Latencies in ms of `count` GET / requests one after another on one connection."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = b""
    latencies = []
    for _ in range(count):
        start = time.perf_counter()
        sock.sendall(INDEX_REQUEST)
        reply, pending = read_reply(sock, pending)
        latencies.append((time.perf_counter() - start) * 1000)
        if not reply.endswith(INDEX_BODY):
            raise AssertionError(reply)
    sock.close()
    return latencies


def percentile(values, pct):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * pct / 100))]


def describe(latencies):
    return (f"p50 {percentile(latencies, 50):.3f} ms, p99 {percentile(latencies, 99):.3f} ms, "
            f"max {max(latencies):.3f} ms")


def settle(pid, want_fds, timeout=120.0):
    """Waits until the process holds at least `want_fds` descriptors and its RSS has
    stopped moving."""
    deadline = time.monotonic() + timeout
    last = -1
    while time.monotonic() < deadline:
        rss = status_kib(pid, "VmRSS")
        if open_fds(pid) >= want_fds and rss == last:
            return rss
        last = rss
        time.sleep(1.0)
    return status_kib(pid, "VmRSS")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--liftpass", required=True)
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--packaged", action="store_true",
                    help="run with the package's configuration (packaging/config.json)")
    args = ap.parse_args()
    fields = None
    if args.packaged:
        # Every key as shipped, except that the admission limit, on as shipped, is set so
        # far out that every connection's query waits: gate_max_wait_seconds 40 would turn
        # all but ten of them away, and a query turned away costs nothing while it waits.
        fields = packaged_fields(gate_max_wait_seconds=4 * args.connections + 3600)
        print("packaged configuration: " + json.dumps(fields, ensure_ascii=False), flush=True)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with database_ready(args.liftpass, "liftpass-waiting-", fields) as setup, \
            Server(setup.work, setup.config_path, binary=args.liftpass) as server:
        proc, port = server.proc, server.port
        waiters = []
        try:
            server.wait_listening(timeout=60)

            # Warm-up, then the idle figures.
            time_index(port, 500)
            idle_fds = open_fds(proc.pid)
            idle_rss = settle(proc.pid, idle_fds, timeout=10)
            idle_latency = time_index(port, args.samples)
            print(f"idle: RSS {idle_rss} KiB, {idle_fds} descriptors; GET / "
                  f"{describe(idle_latency)}", flush=True)

            started = time.monotonic()
            for _ in range(args.connections):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(WAITER)
                waiters.append(s)
            opened = time.monotonic() - started
            wait_rss = settle(proc.pid, args.connections)
            fds = open_fds(proc.pid)
            per_conn = (wait_rss - idle_rss) * 1024 / args.connections
            print(f"{args.connections} waiting (opened in {opened:.1f} s): RSS {wait_rss} KiB, "
                  f"{fds} descriptors; {per_conn:.0f} bytes per waiting connection", flush=True)

            busy_latency = time_index(port, args.samples)
            print(f"GET / while they wait: {describe(busy_latency)}")
            answered = status_kib(proc.pid, "VmRSS")
            print(f"RSS after the timing: {answered} KiB")
        finally:
            for s in waiters:
                s.close()


if __name__ == "__main__":
    main()
