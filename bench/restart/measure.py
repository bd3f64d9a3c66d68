"""Answers lost when one instance is restarted under a steady load (see run).

Settings: "off" (no shutdown_grace_seconds: SIGTERM ends the process at once), "drain"
(shutdown_grace_seconds set), "drain+socket" (and the listening socket held by this script
across the restart and passed in as systemd passes it: LISTEN_FDS=1, LISTEN_FDNAMES=main).
For each: the load's counts (support.steady_load) and how long the restart took."""

import argparse
import concurrent.futures
import json
import os
import signal
import socket
import subprocess
import time

from bench_service import database_ready
from support.config import write_config
from support.constants import INDEX_BODY, floor_of, found_body
from support.net import free_port
from support.steady_load import run as steady_load

USER = ("b1", "用户一", "3号楼")


def start(liftpass, config, work, held):
    """Starts `liftpass start`; with `held`, the socket passed in as fd 3."""
    path = work / f"out-{time.monotonic_ns()}.txt"
    out = open(path, "wb")
    if held is None:
        return subprocess.Popen([liftpass, "start", "-config", str(config)], stdout=out,
                                stderr=subprocess.STDOUT, cwd=work), path

    def pass_socket():
        os.dup2(held.fileno(), 3)
        os.set_inheritable(3, True)

    # LISTEN_PID must name the program itself: the shell sets it, then becomes it.
    return subprocess.Popen(
        ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=main exec "$0" "$@"', liftpass,
         "start", "-config", str(config)],
        stdout=out, stderr=subprocess.STDOUT, cwd=work, preexec_fn=pass_socket,
        close_fds=False), path


def serving(out, timeout=30):
    """Waits for the process's "开始监听" line: it accepts from then on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if "开始监听".encode() in out.read_bytes():
            return
        time.sleep(0.01)
    raise RuntimeError("not serving")


def one_setting(args, setup, name):
    port = free_port()
    fields = {"listen_addr": f"127.0.0.1:{port}"}
    if name != "off":
        fields["shutdown_grace_seconds"] = args.grace
    config = write_config(setup.work / f"{name}.json", setup.cluster, **fields)
    held = None
    if name == "drain+socket":
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", port))
        held.listen(4096)
    proc, out = start(args.liftpass, config, setup.work, held)
    serving(out)
    time.sleep(0.5)
    results = []
    for _ in range(args.restarts):
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            load = pool.submit(steady_load, "127.0.0.1", port, USER[0],
                               found_body(floor_of(*USER[1:])), INDEX_BODY, args.clients,
                               args.seconds)
            time.sleep(args.seconds / 4)
            began = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=args.grace + 30)
            stopped = time.monotonic() - began
            proc, out = start(args.liftpass, config, setup.work, held)
            serving(out)
            restarted = time.monotonic() - began
            counts = load.result()
        counts.update(setting=name, stop_seconds=round(stopped, 2),
                      restart_seconds=round(restarted, 2))
        counts["lost"] = sum(counts[k] for k in ("refused", "reset", "timeout", "status", "body"))
        print(json.dumps(counts, ensure_ascii=False), flush=True)
        results.append(counts)
    proc.kill()
    proc.wait()
    if held is not None:
        held.close()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--restarts", type=int, default=1)
    parser.add_argument("--grace", type=int, default=30)
    args = parser.parse_args()
    with database_ready(args.liftpass, "liftpass-bench-restart-") as setup:
        setup.cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)",
                          USER, dbname=setup.cluster.dbname)
        print(f"{args.clients} clients (half GET /, half floor queries) for {args.seconds:g} s, "
              f"a restart at a quarter of it; shutdown_grace_seconds {args.grace} where on")
        rows = []
        for name in ("off", "drain", "drain+socket"):
            rows += one_setting(args, setup, name)
        print("| setting | sent | answered right | refused | reset | non-200 | wrong body | "
              "SIGTERM to exit (s) | SIGTERM to serving again (s) |")
        print("|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            print(f"| {r['setting']} | {r['sent']} | {r['ok']} | {r['refused']} | "
                  f"{r['reset'] + r['timeout']} | {r['status']} | {r['body']} | "
                  f"{r['stop_seconds']} | {r['restart_seconds']} |")


if __name__ == "__main__":
    main()
