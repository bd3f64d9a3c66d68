"""Floor queries per minute through nginx for one, two, three ... `liftpass start` instances.

For each count of instances: that many instances, each with its own port and its memory
ballast, against one throwaway PostgreSQL cluster, and nginx with one worker balancing round
robin over them (the balancer of the end-to-end tests). Then:

1. Twelve queries sent at once: when each is answered, and, while they wait, how many more
   descriptors each instance and the nginx worker hold than when idle.
2. Steady load: four clients per instance, each sending its next query as soon as it has a
   reply, so every gate always has queries waiting. Replies that arrive within a window of
   --seconds, starting 2 s after the first queries went out, give the queries per minute. The
   window starts half a gate period in, so a release that drifts a few milliseconds at either
   edge is neither lost nor counted twice. Also each instance's share (its access log) and
   its CPU use over the window, and its resident memory at the end of it.
"""

import argparse
import concurrent.futures
import http.client
import os
import pathlib
import re
import sys
import threading
import time

from bench_service import database_ready
from support.balancer import Balancer
from support.config import write_config
from support.server import BIN, Server

BURST = 12
CLIENTS_PER_INSTANCE = 4
WINDOW_OFFSET = 2.0  # half the gate's 4 s hold
USERS = [(f"u{n:03}", f"用户{n}", f"{n % 30}层") for n in range(100)]
ACCESS_CALC_200 = re.compile(r'\| 200 \|.*\| GET +"/calc\?')
TICKS = os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def nginx_worker(master_pid):
    with open(f"/proc/{master_pid}/task/{master_pid}/children") as f:
        return int(f.read().split()[0])


def answered(server):
    """How many floor queries this instance has answered 200, from its access log."""
    return len(ACCESS_CALC_200.findall(server.stdout()))


def ask(balancer, rid):
    """Sends one floor query; returns (status, monotonic time of the reply), or None when the
    connection failed (the servers were stopped under it)."""
    try:
        status, _, _ = balancer.client.request("GET", f"/calc?request_id={rid}", timeout=600)
    except (OSError, http.client.HTTPException):
        return None
    return status, time.monotonic()


def burst(balancer, instances, worker):
    """Twelve queries at once: (seconds until each reply, sorted; descriptors per waiting query
    in the instances together; in the nginx worker)."""
    idle_inst = sum(descriptors(s.proc.pid) for s in instances)
    idle_nginx = descriptors(worker)
    with concurrent.futures.ThreadPoolExecutor(BURST) as pool:
        start = time.monotonic()
        futures = [pool.submit(ask, balancer, USERS[i][0]) for i in range(BURST)]
        time.sleep(1.0)  # all have arrived; the first release is 3 s away
        held_inst = sum(descriptors(s.proc.pid) for s in instances) - idle_inst
        held_nginx = descriptors(worker) - idle_nginx
        replies = [f.result() for f in futures]
    bad = [r for r in replies if r is None or r[0] != 200]
    if bad:
        sys.exit(f"burst: {len(bad)} queries failed: {bad}")
    return sorted(t - start for _, t in replies), held_inst / BURST, held_nginx / BURST


def steady(balancer, instances, seconds):
    """(replies 200 in the window, other replies in it, per-instance answers, CPU % each)."""
    before = [answered(s) for s in instances]
    stop = threading.Event()
    replies = []
    lock = threading.Lock()

    def client(first):
        i = first
        while not stop.is_set():
            reply = ask(balancer, USERS[i % len(USERS)][0])
            if reply is None:
                return
            with lock:
                replies.append(reply)
            i += 7

    clients = CLIENTS_PER_INSTANCE * len(instances)
    threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    begin, end = start + WINDOW_OFFSET, start + WINDOW_OFFSET + seconds
    time.sleep(begin - time.monotonic())
    cpu_begin = [cpu_seconds(s.proc.pid) for s in instances]
    time.sleep(end - time.monotonic())
    cpu_end = [cpu_seconds(s.proc.pid) for s in instances]
    after = [answered(s) for s in instances]
    stop.set()
    with lock:
        in_window = [status for status, t in replies if begin <= t < end]
    ok = sum(1 for status in in_window if status == 200)
    cpu = [100 * (b - a) / seconds for a, b in zip(cpu_begin, cpu_end)]
    return ok, len(in_window) - ok, [b - a for a, b in zip(before, after)], cpu, threads


def measure(setup, count, seconds):
    work = pathlib.Path(setup.work) / f"x{count}"
    instances, balancer, threads = [], None, []
    try:
        for n in range(count):
            d = work / f"instance{n}"
            d.mkdir(parents=True)
            write_config(d / "config.json", setup.cluster)
            instances.append(Server(d, d / "config.json"))
        for s in instances:
            s.wait_listening(timeout=120)
        balancer = Balancer(work / "nginx", [(s.host, s.port) for s in instances]).start()
        worker = nginx_worker(balancer.proc.pid)

        times, per_query_inst, per_query_nginx = burst(balancer, instances, worker)
        print(f"{count} instance(s): {BURST} at once answered after "
              f"{' '.join(f'{t:.2f}' for t in times)} s", flush=True)
        ok, other, shares, cpu, threads = steady(balancer, instances, seconds)
        rss = [rss_kib(s.proc.pid) for s in instances]
        rate = ok * 60 / seconds
        print(f"{count} instance(s): steady {ok} replies in {seconds} s = {rate:.1f} per minute"
              f" ({other} not 200); per instance {shares}; CPU "
              f"{' '.join(f'{c:.1f}%' for c in cpu)}; RSS {' '.join(map(str, rss))} KiB;"
              f" descriptors per waiting query: instance {per_query_inst:.2f},"
              f" nginx {per_query_nginx:.2f}", flush=True)
        return dict(count=count, rate=rate, other=other, shares=shares, burst=times[-1],
                    rss=rss, cpu=cpu, fd_inst=per_query_inst, fd_nginx=per_query_nginx)
    finally:
        if balancer is not None:
            balancer.stop()
        for s in instances:
            s.stop()
        for t in threads:
            t.join(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("counts", type=int, nargs="*", default=[1, 2, 3])
    args = ap.parse_args()

    with database_ready(BIN, "liftpass-bench-scale-") as setup:
        with setup.cluster.connect(dbname=setup.cluster.dbname) as conn, conn.cursor() as cur:
            cur.executemany("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)",
                            USERS)
        results = [measure(setup, count, args.seconds) for count in args.counts]

    print()
    print(f"| instances | floor queries per minute ({args.seconds} s window) | per instance |"
          f" {BURST} at once: last answer | RSS per instance | CPU per instance |")
    print("|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['count']} | {r['rate']:.1f} | {' '.join(map(str, r['shares']))} |"
              f" {r['burst']:.2f} s | {max(r['rss']):,} KiB |"
              f" {' '.join(f'{c:.1f}%' for c in r['cpu'])} |")
    fd_inst = " ".join(f"{r['fd_inst']:.2f}" for r in results)
    fd_nginx = " ".join(f"{r['fd_nginx']:.2f}" for r in results)
    print(f"\ndescriptors per waiting query ({BURST} waiting): instances {fd_inst},"
          f" nginx worker {fd_nginx}")


if __name__ == "__main__":
    main()
