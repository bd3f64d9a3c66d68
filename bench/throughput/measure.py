"""Requests per second and CPU per request for GET /, liftpass against nginx-light.

Starts its own throwaway PostgreSQL cluster, runs `liftpass updatedb`, starts
`liftpass start` (standard output, where the access log goes, redirected to a file)
and nginx with one worker that answers the same 53-byte text with a return
directive and writes its access log to a file. Both servers are pinned to core 0,
wrk to core 1. The runs alternate between the two servers. For each run it takes the
server's CPU time (utime + stime of every process of the server, from /proc) over
the run and divides it by the requests wrk completed; each round prints the ratio
of the two servers' CPU per request. A short extra run per server under a system
call tracer (`perf trace -s`, or `strace -c -f` where perf cannot trace) counts the
system calls per request.

With --floor, a third server takes part in every round: floor_server.cpp, the least a
server can do per request on the same wire and log contract (recv, the same reply in
one send, an access line, one write per epoll turn) with the same memory ballast. Its
ratio to nginx is the lowest any implementation could show in that round.
"""

import argparse
import json
import collections
import http.client
import os
import shutil
import re
import statistics
import subprocess
import sys
import time

from bench_service import database_ready
from support.constants import INDEX_TEXT
from support.net import free_port
from support.server import Server

SERVER_CORE = "0"
CLIENT_CORE = "1"

NGINX_CONF = """worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log {work}/nginx-access.log;
  server {{
    listen 127.0.0.1:{port};
    location = / {{
      default_type "text/plain; charset=utf-8";
      return 200 "{text}";
    }}
  }}
}}
"""


def wait_index(proc, port, timeout=60.0):
    """Waits until GET / answers; returns the reply's status, content type and body."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server ended with status {proc.returncode}")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            conn.request("GET", "/")
            resp = conn.getresponse()
            body = resp.read().decode()
            conn.close()
            return resp.status, resp.getheader("Content-Type"), body
        except OSError:
            time.sleep(0.05)
    sys.exit("server did not listen in time")


TICKS = os.sysconf("SC_CLK_TCK")


def server_pids(pid):
    """The process and its children (nginx's master and its worker)."""
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def cpu_seconds(pids):
    """utime + stime of the processes (all their threads), in seconds."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            # The command name may hold blanks; the fields after it are fixed.
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)
    return total / TICKS


def wrk(port, seconds, pids=None):
    """One wrk run: requests per second, the 50th/99th latency percentiles, the
    requests completed and the CPU seconds `pids` used meanwhile."""
    before = cpu_seconds(pids) if pids else 0.0
    out = subprocess.run(["taskset", "-c", CLIENT_CORE, "wrk", "-t1", "-c50", f"-d{seconds}s",
                          "--latency", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, check=True).stdout
    cpu = (cpu_seconds(pids) if pids else 0.0) - before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value = float(m.group(1))
        lat[pct] = value / 1000 if m.group(2) == "us" else value * 1000 if m.group(2) == "s" \
            else value
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        print(out)
    return rps, lat["50"], lat["99"], requests, cpu


def tracer():
    """The command that counts a process's system calls, or None."""
    if shutil.which("perf") and subprocess.run(
            ["perf", "trace", "-s", "--", "true"], capture_output=True).returncode == 0:
        return "perf"
    if shutil.which("strace"):
        return "strace"
    return None


def parse_counts(kind, text):
    """System call name -> calls, summed over threads, from a tracer's summary."""
    counts = collections.Counter()
    if kind == "perf":
        # "   recvfrom   123456   0   ..." under each thread's heading.
        for m in re.finditer(r"^\s+([a-z_0-9]+)\s+(\d+)\s+\d+\s+[\d.]+\s", text, re.M):
            counts[m.group(1)] += int(m.group(2))
    else:
        # "% time  seconds  usecs/call  calls  errors syscall"; errors may be blank.
        for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?([a-z_0-9]+)\s*$",
                             text, re.M):
            if m.group(2) != "total":
                counts[m.group(2)] += int(m.group(1))
    return counts


def syscalls_per_request(kind, pids, port, seconds):
    """Runs wrk for `seconds` with the tracer attached to `pids`; returns the
    requests completed and the system calls per request, by name."""
    targets = ",".join(str(p) for p in pids)
    if kind == "perf":
        cmd = ["perf", "trace", "-s", "-p", targets]
    else:
        cmd = ["strace", "-c", "-f", *sum((["-p", str(p)] for p in pids), [])]
    trace = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(1.0)  # attached before the load starts
    _, _, _, requests, _ = wrk(port, seconds)
    time.sleep(0.2)
    trace.send_signal(2)
    out, _ = trace.communicate(timeout=60)
    counts = parse_counts(kind, out)
    return requests, {name: n / requests for name, n in counts.most_common() if n}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--liftpass", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--trace-seconds", type=int, default=3)
    ap.add_argument("--floor", help="the floor server's binary (floor_server.cpp)")
    ap.add_argument("--floor-without-ballast", action="store_true",
                    help="also run the floor server without its ballast (as floor-nb)")
    ap.add_argument("--admin", action="store_true",
                    help="turn the admin listener on, so the main listener's replies are counted")
    args = ap.parse_args()

    with database_ready(args.liftpass, "liftpass-throughput-") as setup:
        if args.admin:
            config = json.loads(setup.config_path.read_text())
            config["admin_addr"] = f"127.0.0.1:{free_port()}"
            setup.config_path.write_text(json.dumps(config))
            print(f"admin listener on {config['admin_addr']}")
        measure(args, setup)


def start_floor(binary, work, name, *options):
    """The floor server on a free port, pinned like the others; its lines go to a file."""
    port = free_port()
    with open(work / f"{name}-access.log", "wb") as out:
        proc = subprocess.Popen(["taskset", "-c", SERVER_CORE, binary, str(port), *options],
                                stdout=out, stderr=subprocess.DEVNULL)
    return port, proc


def measure(args, setup):
    with Server(setup.work, setup.config_path, binary=args.liftpass,
                prefix=["taskset", "-c", SERVER_CORE]) as liftpass:
        work = setup.work
        conf = work / "nginx.conf"
        nginx_port = free_port()
        conf.write_text(NGINX_CONF.format(work=work, port=nginx_port, text=INDEX_TEXT))
        nginx = subprocess.Popen(["taskset", "-c", SERVER_CORE, "nginx", "-c", conf, "-p", work],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs = {"liftpass": (liftpass.port, liftpass.proc), "nginx": (nginx_port, nginx)}
        if args.floor:
            procs["floor"] = start_floor(args.floor, work, "floor")
            if args.floor_without_ballast:
                procs["floor-nb"] = start_floor(args.floor, work, "floor-nb", "--no-ballast")
        try:
            run_rounds(args, procs)
        finally:
            for name, (_, proc) in procs.items():
                if name != "liftpass":
                    proc.terminate()
                    proc.wait()


def ratio_line(label, values):
    return (f"{label}: per round {' '.join(f'{x:.3f}' for x in values)}, median "
            f"{statistics.median(values):.3f}")


def run_rounds(args, procs):
    servers = {name: port for name, (port, _) in procs.items()}
    for name, (port, proc) in procs.items():
        status, ctype, body = wait_index(proc, port)
        if status != 200 or body != INDEX_TEXT:
            sys.exit(f"{name} answered {status} {body!r}")
        print(f"{name}: GET / -> {status}, {ctype}, {len(body.encode())} bytes")
        wrk(port, 2)  # warm-up

    pids = {name: server_pids(proc.pid) for name, (_, proc) in procs.items()}
    others = [name for name in servers if name != "nginx"]
    results = {name: [] for name in servers}
    for r in range(args.rounds):
        order = list(servers) if r % 2 == 0 else list(reversed(servers))
        for name in order:
            rps, p50, p99, requests, cpu = wrk(servers[name], args.seconds, pids[name])
            us = cpu / requests * 1e6
            results[name].append((rps, p50, p99, us))
            print(f"round {r + 1} {name:8} {rps:10.0f} req/s  p50 {p50:.3f} ms  "
                  f"p99 {p99:.3f} ms  CPU {us:.2f} us/req", flush=True)
        b = results["nginx"][-1]
        for name in others:
            a = results[name][-1]
            print(f"round {r + 1} {name} / nginx: CPU per request {a[3] / b[3]:.3f}, "
                  f"req/s {a[0] / b[0]:.3f}", flush=True)

    print()
    print("| server | median req/s | median p50 | median p99 | median CPU/request "
          "| runs (req/s) | runs (CPU µs/request) |")
    print("|---|---|---|---|---|---|---|")
    for name, runs in results.items():
        print(f"| {name} | {statistics.median(r[0] for r in runs):.0f} | "
              f"{statistics.median(r[1] for r in runs):.3f} ms | "
              f"{statistics.median(r[2] for r in runs):.3f} ms | "
              f"{statistics.median(r[3] for r in runs):.2f} µs | "
              f"{' '.join(f'{r[0]:.0f}' for r in runs)} | "
              f"{' '.join(f'{r[3]:.2f}' for r in runs)} |")
    # Neighbours on a shared machine come and go; a round's runs share the load.
    print()
    for name in others:
        pairs = list(zip(results[name], results["nginx"]))
        print(ratio_line(f"{name} / nginx, CPU per request", [a[3] / b[3] for a, b in pairs]))
        print(ratio_line(f"{name} / nginx, req/s", [a[0] / b[0] for a, b in pairs]))
    if "floor" in results:
        pairs = list(zip(results["liftpass"], results["floor"]))
        print(ratio_line("liftpass / floor, CPU per request", [a[3] / b[3] for a, b in pairs]))

    kind = tracer()
    if kind is None:
        print("\nno system call tracer (perf or strace): system calls not counted")
    elif args.trace_seconds > 0:
        print(f"\nSystem calls per request ({kind}, {args.trace_seconds} s run each; "
              f"the tracer slows the server, so more requests share a loop turn):")
        for name, port in servers.items():
            requests, per = syscalls_per_request(kind, pids[name], port, args.trace_seconds)
            listed = ", ".join(f"{call} {n:.3f}" for call, n in per.items() if n >= 0.001)
            print(f"{name}: {sum(per.values()):.3f} per request over {requests} "
                  f"requests ({listed})", flush=True)


if __name__ == "__main__":
    main()
