"""Requests per second for GET /, liftpass against nginx-light, one core each.

Starts its own throwaway PostgreSQL cluster, runs `liftpass updatedb`, starts
`liftpass start` (standard output, where the access log goes, redirected to a file)
and nginx with one worker that answers the same 53-byte text with a return
directive and writes its access log to a file. Both servers are pinned to core 0,
wrk to core 1. The runs alternate between the two servers; the medians are printed.
"""

import argparse
import http.client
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


def wrk(port, seconds):
    """Requests per second and the 50th/99th latency percentiles of one wrk run."""
    out = subprocess.run(["taskset", "-c", CLIENT_CORE, "wrk", "-t1", "-c50", f"-d{seconds}s",
                          "--latency", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, check=True).stdout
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
    return rps, lat["50"], lat["99"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--liftpass", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()

    with database_ready(args.liftpass, "liftpass-throughput-") as setup, \
            Server(setup.work, setup.config_path, binary=args.liftpass,
                   prefix=["taskset", "-c", SERVER_CORE]) as liftpass:
        work, ours = setup.work, liftpass.port
        theirs = free_port()
        conf = work / "nginx.conf"
        conf.write_text(NGINX_CONF.format(work=work, port=theirs, text=INDEX_TEXT))
        nginx = subprocess.Popen(["taskset", "-c", SERVER_CORE, "nginx", "-c", conf, "-p", work],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            servers = {"liftpass": ours, "nginx": theirs}
            for name, port in servers.items():
                proc = liftpass.proc if name == "liftpass" else nginx
                status, ctype, body = wait_index(proc, port)
                if status != 200 or body != INDEX_TEXT:
                    sys.exit(f"{name} answered {status} {body!r}")
                print(f"{name}: GET / -> {status}, {ctype}, {len(body.encode())} bytes")
                wrk(port, 2)  # warm-up

            results = {name: [] for name in servers}
            for r in range(args.rounds):
                order = list(servers) if r % 2 == 0 else list(reversed(servers))
                for name in order:
                    rps, p50, p99 = wrk(servers[name], args.seconds)
                    results[name].append((rps, p50, p99))
                    print(f"round {r + 1} {name:8} {rps:10.0f} req/s  p50 {p50:.3f} ms  "
                          f"p99 {p99:.3f} ms", flush=True)

            print()
            print("| server | median req/s | median p50 | median p99 | runs (req/s) |")
            print("|---|---|---|---|---|")
            for name, runs in results.items():
                print(f"| {name} | {statistics.median(r[0] for r in runs):.0f} | "
                      f"{statistics.median(r[1] for r in runs):.3f} ms | "
                      f"{statistics.median(r[2] for r in runs):.3f} ms | "
                      f"{' '.join(f'{r[0]:.0f}' for r in runs)} |")
            ratio = (statistics.median(r[0] for r in results["liftpass"]) /
                     statistics.median(r[0] for r in results["nginx"]))
            # Neighbours on a shared machine come and go; a round's two runs share the load.
            paired = [a[0] / b[0] for a, b in zip(results["liftpass"], results["nginx"])]
            print(f"\nliftpass / nginx: {ratio:.2f} (medians); per round "
                  f"{' '.join(f'{x:.2f}' for x in paired)}, median {statistics.median(paired):.2f}")
        finally:
            nginx.terminate()
            nginx.wait()


if __name__ == "__main__":
    main()
