"""A burst of clients that obey Retry-After, against the gate as the package configures it.

CLIENTS clients (default 100) each send one floor query at the same moment, on a connection
of its own. A client turned away (503) waits exactly the seconds its Retry-After says and
asks again on a new connection, as often as it is told to; it never gives up. Per client:
how many times it was turned away before its answer, and how long its admitted query waited
for the reply. Per attempt: how many were admitted and how many turned away again, which
shows whether the retries come back in lockstep.
"""

import argparse
import collections
import json
import pathlib
import socket
import statistics
import threading
import time

from bench_service import database_ready
from support.config import write_config
from support.net import free_port
from support.server import Server, updatedb

PACKAGED = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "config.json"


class Client:
    def __init__(self, n):
        self.qid = f"o{n}"
        self.attempts = []  # (attempt number, status, Retry-After or None, seconds to reply)
        self.answered_at = None


def ask_once(host, port, qid):
    """One query on a fresh connection: (status, Retry-After or None, seconds to reply)."""
    sent = time.monotonic()
    with socket.create_connection((host, port), timeout=600) as s:
        s.sendall(f"GET /calc?request_id={qid} HTTP/1.1\r\nHost: bench\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    elapsed = time.monotonic() - sent
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    status = int(head[0].split(" ", 2)[1])
    retry_after = None
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "retry-after":
            retry_after = int(value.strip())
    return status, retry_after, elapsed


def obey(host, port, client, start, max_attempts):
    start.wait()
    for attempt in range(1, max_attempts + 1):
        status, retry_after, elapsed = ask_once(host, port, client.qid)
        client.attempts.append((attempt, status, retry_after, elapsed))
        if status != 503 or retry_after is None:
            client.answered_at = time.monotonic()
            return
        time.sleep(retry_after)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--max-attempts", type=int, default=500)
    args = parser.parse_args()

    packaged = json.loads(PACKAGED.read_text())
    gate = {k: v for k, v in packaged.items() if k.startswith("gate_")}
    max_wait = gate["gate_max_wait_seconds"]
    print(f"{args.clients} obedient clients at once; the packaged gate: "
          + ", ".join(f"{k} {v}" for k, v in gate.items()), flush=True)
    with database_ready(args.liftpass, "liftpass-bench-obedient-") as setup:
        config = write_config(setup.work / "obedient.json", setup.cluster,
                              admin_addr=f"127.0.0.1:{free_port()}", **gate)
        updatedb(config, binary=args.liftpass, cwd=setup.work)
        with Server(setup.work, config, binary=args.liftpass) as server:
            server.wait_listening(timeout=60)
            clients = [Client(n) for n in range(args.clients)]
            start = threading.Barrier(args.clients + 1)
            threads = [threading.Thread(target=obey, daemon=True,
                                        args=(server.host, server.port, c, start,
                                              args.max_attempts))
                       for c in clients]
            for t in threads:
                t.start()
            start.wait()
            begin = time.monotonic()
            for t in threads:
                t.join()
            report(clients, begin, max_wait)


def report(clients, begin, max_wait):
    answered = [c for c in clients if c.answered_at is not None]
    refusals = collections.Counter(len(c.attempts) - 1 for c in answered)
    statuses = collections.Counter(c.attempts[-1][1] for c in answered)
    print(f"  answered                        {len(answered)} of {len(clients)}"
          f" ({', '.join(f'{n} with {s}' for s, n in sorted(statuses.items()))})")
    print(f"  turned away before the answer   never {refusals[0]}, once {refusals[1]},"
          f" twice or more {sum(n for k, n in refusals.items() if k >= 2)}; most {max(refusals)}")
    for name, group in (("at the first ask", [c for c in answered if len(c.attempts) == 1]),
                        ("after turned away", [c for c in answered if len(c.attempts) > 1])):
        waits = [c.attempts[-1][3] for c in group]
        if waits:
            over = sum(1 for w in waits if w > max_wait)
            print(f"  wait once admitted, {name:<17} {len(waits)}: median"
                  f" {statistics.median(waits):.2f} s, max {max(waits):.2f} s;"
                  f" over {max_wait} s: {over}")
    print(f"  last answer after               {max(c.answered_at for c in answered) - begin:.1f} s")
    told = [ra for c in clients for (_, s, ra, _) in c.attempts if s == 503]
    first = sorted(c.attempts[0][2] for c in clients if c.attempts[0][1] == 503)
    if first:
        gaps = collections.Counter(b - a for a, b in zip(first, first[1:]))
        print(f"  Retry-After told the first time {len(first)} values, {len(set(first))} distinct,"
              f" {first[0]} to {first[-1]} s; gaps between them "
              + ", ".join(f"{g} s x{n}" for g, n in sorted(gaps.items())))
    print(f"  turned away in all              {len(told)}")
    by_attempt = collections.defaultdict(lambda: [0, 0])
    for c in clients:
        for attempt, status, _, _ in c.attempts:
            by_attempt[attempt][0 if status != 503 else 1] += 1
    shown = sorted(by_attempt)[:6]
    print("  by attempt (admitted/turned away): "
          + "  ".join(f"#{a} {by_attempt[a][0]}/{by_attempt[a][1]}" for a in shown)
          + ("  ..." if len(by_attempt) > len(shown) else ""))


if __name__ == "__main__":
    main()
