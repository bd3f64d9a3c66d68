"""Departures across the end of a hold at the gate, each followed by a fresh query.

Starts its own throwaway PostgreSQL cluster, runs `liftpass updatedb`, inserts one user and
starts `liftpass start` with the package's configuration (packaging/config.json: its opt-in
keys, gate_drop_abandoned 1 among them; an admin listener on a free port). For each offset:
a floor query on a fresh connection to the idle gate, left (closed, or reset) at one hold
plus the offset after it was sent, then at once a fresh query on another connection, whose
answer must come in its own hold (support/departure.py). A fresh query with no answer in
12 s means the gate jammed: the script then sends one more query, keeps it waiting, times
how long the instance takes to say so (`/ready` 503, `liftpass_gate_stalled_seconds`) and
starts a new instance for the rest.
"""

import argparse
import socket
import time

from bench_service import database_ready
from support.config import packaged_fields
from support import departure
from support.client import Client
from support.metrics import samples
from support.server import Server


def stall_told(server, limit=40.0):
    """After a jam: sends one more query and keeps it waiting (a stall is queries waiting
    on a gate that does not move; the fresh query that found the jam has left by now).
    Seconds from sending it until /ready answers 503, and the stall figure then; (None,
    None) if /ready does not within `limit`."""
    admin = server.config["admin_addr"]
    host, _, port = admin.rpartition(":")
    with socket.create_connection((server.host, server.port), timeout=10) as waiting:
        since = time.perf_counter()
        waiting.sendall(departure.request("1001"))
        while time.perf_counter() - since < limit:
            if departure.ready_status(admin) == 503:
                told = time.perf_counter() - since
                body = Client(host, int(port)).request("GET", "/metrics", timeout=5)[2]
                return told, samples(body.decode()).get("liftpass_gate_stalled_seconds")
            time.sleep(0.25)
    return None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--liftpass", required=True)
    ap.add_argument("--from-ms", type=float, default=-5)
    ap.add_argument("--to-ms", type=float, default=1)
    ap.add_argument("--step-ms", type=float, default=0.1)
    ap.add_argument("--close", choices=["close", "reset", "both"], default="close")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    resets = {"close": [False], "reset": [True], "both": [False, True]}[args.close]
    plan = [(offset, reset) for _ in range(args.repeat)
            for offset in departure.offsets(args.from_ms, args.to_ms, args.step_ms)
            for reset in resets]

    with database_ready(args.liftpass, "liftpass-departure-sweep-", packaged_fields()) as setup:
        setup.cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES "
                          "('1001', '张伟', 'A座 12层')", dbname=setup.cluster.dbname)
        tries = []
        runs = 0
        started = time.monotonic()
        while plan:
            runs += 1
            run_dir = setup.work / f"run-{runs}"
            run_dir.mkdir()
            with Server(run_dir, setup.config_path, binary=args.liftpass) as server:
                server.wait_listening(timeout=60)
                while plan:
                    offset, reset = plan.pop(0)
                    result = departure.depart_then_ask(server.host, server.port, offset, reset)
                    tries.append(result)
                    print(result.describe(), flush=True)
                    if result.jammed:
                        told, figure = stall_told(server)
                        if told is None:
                            print("  /ready still 200 40 s after a query joined the jammed gate",
                                  flush=True)
                        else:
                            print(f"  /ready 503 {told:.1f} s after a query joined the jammed "
                                  f"gate; liftpass_gate_stalled_seconds {figure}", flush=True)
                        break  # a jammed gate stays jammed: a new instance for the rest
        took = time.monotonic() - started

    jams = [t for t in tries if t.jammed]
    late = [t for t in tries if not t.jammed and not t.in_its_own_hold]
    print(f"{len(tries)} departures from {args.from_ms:+.1f} to {args.to_ms:+.1f} ms "
          f"(step {args.step_ms} ms, {args.close}) in {took:.0f} s: "
          f"{len(jams)} jammed the gate, {len(late)} fresh queries late or not 200, "
          f"{len(tries) - len(jams) - len(late)} answered in their own hold")
    if jams:
        print("jammed at: " + ", ".join(f"{t.offset_ms:+.1f} ms" for t in jams))
    if late:
        print("late at: " + ", ".join(f"{t.offset_ms:+.1f} ms" for t in late))


if __name__ == "__main__":
    main()
