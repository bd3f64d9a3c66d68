"""User-space instructions per GET / on the thread that serves HTTP, under callgrind.

Instruction counts do not depend on what else the machine is doing, so this shows a
change in the program's own code even where the throughput benchmark's figures swing by
ten per cent from one round to the next. The kernel's share (the system calls) is not
counted; bench/throughput measures the whole.

Starts a throwaway PostgreSQL cluster, runs `liftpass updatedb`, starts `liftpass start`
under `valgrind --tool=callgrind --separate-threads=yes`, sends a warm-up of requests,
zeroes the counters, sends --requests keep-alive GET / over 50 connections with
fixed_client, and dumps the counters. The serving thread is the one whose profile holds
the connection's coroutine; its total over the requests is the figure. With --floor the
floor server of bench/throughput (without its ballast) is counted the same way.
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

from bench_service import database_ready
from support.net import free_port, wait_listening
from support.server import Server

CONNECTIONS = 50
WARM_UP = 3000


def callgrind(out_dir):
    return ["valgrind", "--tool=callgrind", "--separate-threads=yes",
            f"--callgrind-out-file={out_dir}/callgrind.%p"]


def count(client, port, pid, requests, out_dir):
    """Warm-up, zero, the measured requests, dump; returns the per-thread files."""
    subprocess.run([client, str(port), str(WARM_UP), str(CONNECTIONS)], check=True,
                   capture_output=True)
    subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True)
    subprocess.run([client, str(port), str(requests), str(CONNECTIONS)], check=True,
                   capture_output=True)
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        files = [f for f in out_dir.glob("callgrind.*") if re.search(r"-\d+$", f.name)]
        if files:
            time.sleep(1)  # every thread's file of the dump
            return sorted(out_dir.glob("callgrind.*"))
        time.sleep(0.2)
    sys.exit("callgrind wrote no dump")


def serving_thread(files, marker):
    """(file, instructions) of the thread whose profile names `marker`."""
    best = None
    for f in files:
        text = f.read_text(errors="replace")
        total = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
        if total and marker in text and (best is None or int(total.group(1)) > best[1]):
            best = (f, int(total.group(1)))
    if best is None:
        sys.exit(f"no thread profile names {marker}")
    return best


def top_functions(path, requests, limit):
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(path)],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for m in re.finditer(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*)$", out, re.M):
        name = m.group(2)
        if "PROGRAM TOTALS" in name:
            continue
        name = re.sub(r"^\S*?:", "", name, count=1) if not name.startswith("???:") else name[4:]
        name = re.sub(r"\s*\[[^\]]*\]$", "", name)
        rows.append((int(m.group(1).replace(",", "")) / requests, name))
    # The thread's entry functions hold everything; only functions' own instructions count.
    rows = [r for r in rows
            if not re.search(r"^(clone|start_thread|\(below main\)|__libc_start_main)|_M_run\(\)|^0x",
                             r[1])]
    return rows[:limit]


def report(name, files, marker, requests, limit):
    path, total = serving_thread(files, marker)
    print(f"{name}: {total / requests:.0f} instructions per request "
          f"({total} over {requests} requests)")
    for per, function in top_functions(path, requests, limit):
        print(f"  {per:7.0f}  {function[:150]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--liftpass", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--floor")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed (Debian package valgrind)")

    with database_ready(args.liftpass, "liftpass-instructions-") as setup:
        out_dir = setup.work / "callgrind"
        out_dir.mkdir()
        with Server(setup.work, setup.config_path, binary=args.liftpass,
                    prefix=callgrind(out_dir)) as liftpass:
            liftpass.wait_listening(timeout=300)
            files = count(args.client, liftpass.port, liftpass.proc.pid, args.requests, out_dir)
            report("liftpass", files, "ServeConnection", args.requests, args.top)

    if args.floor:
        with tempfile.TemporaryDirectory(prefix="liftpass-floor-") as work:
            out_dir = pathlib.Path(work)
            port = free_port()
            proc = subprocess.Popen([*callgrind(out_dir), args.floor, str(port), "--no-ballast"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_listening(proc, "127.0.0.1", port, 60, "floor server", lambda: "")
                files = count(args.client, port, proc.pid, args.requests, out_dir)
                print()
                report("floor", files, "main", args.requests, 10)
            finally:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
