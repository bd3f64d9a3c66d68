"""Drives one instance past what its gate can serve and counts what became of each query.

Three instances run side by side on one throwaway PostgreSQL cluster, each with its own
database: one without the overload keys, one with gate_drop_abandoned alone, one with
both keys (gate_max_wait_seconds as MAX_WAIT says). Each gets the same stream: a new query
every 60/RATE seconds, on a connection of its own, from a client that closes its
connection when no reply has come after GIVE_UP seconds (what nginx does at
proxy_read_timeout). The gate serves 15 a minute, so at 20 a minute a queue builds.

Per instance: the queries answered in time (a 200 before the client gave up), turned
away at once (503 with Retry-After), given up on (no reply in time), and looked up for
nobody (the process log has the query's lookup line although its client gave up); the
wait of the answered queries; and, when the stream ends, the queries still at the gate
and so the wait a new query would face.
"""

import argparse
import contextlib
import json
import re
import socket
import statistics
import threading
import time
import urllib.request

from bench_service import database_ready
from support.config import write_config
from support.metrics import samples
from support.net import free_port
from support.server import Server, updatedb


class Query:
    def __init__(self, qid):
        self.qid = qid
        self.sent = None
        self.status = None   # None: gave up
        self.elapsed = None


def ask(host, port, query, give_up):
    query.sent = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=give_up) as s:
            s.sendall(f"GET /calc?request_id={query.qid} HTTP/1.1\r\nHost: bench\r\n\r\n"
                      .encode())
            s.settimeout(max(0.1, give_up - (time.monotonic() - query.sent)))
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return
                data += chunk
            query.status = int(data.split(b" ", 2)[1])
            query.elapsed = time.monotonic() - query.sent
    except (socket.timeout, OSError):
        pass  # gave up: the connection closes as the client leaves


def metrics(admin_addr):
    with urllib.request.urlopen(f"http://{admin_addr}/metrics", timeout=10) as r:
        return samples(r.read().decode())


def outcome(values, name):
    return int(values.get(f'liftpass_floor_queries_total{{outcome="{name}"}}', 0))


def report(name, queries, server, values, give_up):
    answered = [q for q in queries if q.status == 200]
    turned = [q for q in queries if q.status == 503]
    gone = [q for q in queries if q.status is None]
    out = server.stdout()
    looked_up = set(re.findall(r"没有找到 (q\d+) 的记录", out))
    for_nobody = [q for q in gone if q.qid in looked_up]
    waiting = int(values.get("liftpass_gate_waiting", 0))
    print(f"\n{name}")
    print(f"  sent                      {len(queries)}")
    print(f"  answered in time (200)    {len(answered)}"
          + (f"  wait median {statistics.median(q.elapsed for q in answered):.1f} s,"
             f" max {max(q.elapsed for q in answered):.1f} s" if answered else ""))
    print(f"  turned away at once (503) {len(turned)}"
          + (f"  reply within {max(q.elapsed for q in turned) * 1000:.0f} ms" if turned else ""))
    print(f"  {'given up after %g s' % give_up:<26}{len(gone)}")
    print(f"  looked up for nobody      {len(for_nobody)} (so far)")
    print(f"  still at the gate         {waiting}: a new query would wait about"
          f" {4 * (waiting + 1)} s")
    print("  server outcomes           " + ", ".join(
        f"{k} {outcome(values, k)}" for k in ("found", "not_found", "turned_away", "abandoned")))
    # Answered in time, by minute of the stream.
    start = min(q.sent for q in queries)
    minutes = int((max(q.sent for q in queries) - start) // 60) + 1
    per_minute = [0] * minutes
    for q in answered:
        per_minute[int((q.sent - start) // 60)] += 1
    print("  answered in time, by minute sent: " + " ".join(str(n) for n in per_minute))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--give-up", type=float, default=60)
    parser.add_argument("--max-wait", type=int, default=40)
    args = parser.parse_args()

    runs = [("without the keys", {}),
            ("gate_drop_abandoned 1 alone", {"gate_drop_abandoned": 1}),
            (f"gate_max_wait_seconds {args.max_wait}, gate_drop_abandoned 1",
             {"gate_max_wait_seconds": args.max_wait, "gate_drop_abandoned": 1})]
    print(f"{args.rate:g} new queries a minute for {args.minutes:g} min, clients give up after"
          f" {args.give_up:g} s; the gate serves 15 a minute", flush=True)
    with database_ready(args.liftpass, "liftpass-bench-overload-") as setup, \
            contextlib.ExitStack() as stack:
        servers = []
        for i, (name, keys) in enumerate(runs):
            workdir = setup.work / f"instance-{i}"
            workdir.mkdir()
            dbname = setup.cluster.create_database()
            config = write_config(workdir / "config.json", setup.cluster, db_name=dbname,
                                  admin_addr=f"127.0.0.1:{free_port()}", **keys)
            updatedb(config, binary=args.liftpass, cwd=workdir)
            server = stack.enter_context(Server(workdir, config, binary=args.liftpass))
            servers.append(server.wait_listening(timeout=60))

        queries = [[] for _ in servers]
        threads = []
        interval = 60 / args.rate
        count = int(args.minutes * args.rate)
        begin = time.monotonic()
        for n in range(count):
            time.sleep(max(0, begin + n * interval - time.monotonic()))
            for server, mine in zip(servers, queries):
                q = Query(f"q{n}")
                mine.append(q)
                t = threading.Thread(target=ask, args=(server.host, server.port, q, args.give_up),
                                     daemon=True)
                t.start()
                threads.append(t)
        for t in threads:
            t.join()
        for (name, _), server, mine in zip(runs, servers, queries):
            report(name, mine, server, metrics(server.config["admin_addr"]), args.give_up)


if __name__ == "__main__":
    main()
