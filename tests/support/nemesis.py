"""A seeded nemesis over the whole stack: clients that behave like the real ones record every
request and reply while faults drawn from a seed are injected and healed one after another;
a checker then reads the whole history (support.nemesis_check).

    python3 -m support.nemesis --liftpass BIN --seed S --minutes M [--json PATH]

makes a network namespace of its own (as root), runs there and prints the seed, a table per
fault kind and, as its last line, `nemesis: seed S, R requests, lost L, wrong W, liveness
breaches B`; the exit status is 0 only when L, W and B are 0. The same seed draws the same
faults in the same order with the same parameters (what the machine's timing does with them
may differ). Faults are injected for M minutes, and until every kind has come once.
"""

import argparse
import contextlib
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from support.nemesis_check import PROBE_BOUND, judge, report
from support.nemesis_clients import (PATIENT, Bursts, CardReader, History, IndexClient,
                                     Pipeliner, finish, one_exchange, open_or_record)
from support.nemesis_faults import KINDS, Nemesis
from support.nemesis_stack import REQUEST_IDS, Stack


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def schedule(rng):
    """Fault kinds without end: each round every kind once, in an order drawn anew."""
    while True:
        kinds = list(KINDS)
        rng.shuffle(kinds)
        yield from kinds


def probe(history, inst, since):
    """Seconds from `since` until the instance had answered a GET / right and released a
    floor query (its access lines; a floor query of the probe's own when none waited);
    None when that did not happen within PROBE_BOUND. A backlog the gate's limit admitted
    may keep the probe's own query waiting longer than that: the releases show the gate
    turning all the same."""
    deadline = since + PROBE_BOUND
    address = ("127.0.0.1", inst.port)
    index_at = released_at = None
    pending = None
    while time.monotonic() < deadline and (index_at is None or released_at is None):
        if index_at is None:
            rec = history.new("probe", inst.name, "")
            sock = open_or_record(address, rec)
            if sock is not None:
                with sock:
                    one_exchange(sock, rec, max(0.5, deadline - time.monotonic()))
                if rec.outcome == "reply" and rec.status == 200:
                    index_at = rec.done
        if released_at is None:
            stamps = [a[0] for inc in list(inst.incarnations) for a in inc.access
                      if a[4].startswith("/calc") and a[1] == 200 and a[0] >= since]
            if stamps:
                released_at = min(stamps)
            elif pending is None or not pending.is_alive():
                pending = threading.Thread(target=_probe_query, daemon=True,
                                           args=(history, inst.name, address))
                pending.start()
        time.sleep(0.2)
    if index_at is None or released_at is None:
        return None
    return max(index_at, released_at) - since


def _probe_query(history, name, address):
    rec = history.new("probe", name, REQUEST_IDS[0])
    sock = open_or_record(address, rec)
    if sock is not None:
        with sock:
            one_exchange(sock, rec, PATIENT)


def settled_usage(inst, before, timeout=20):
    """The instance's (descriptors, resident KiB) once its descriptors are back near their
    level before the faults, or after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            usage = inst.usage()
        except (OSError, StopIteration):
            return None
        if usage[0] <= before[0] or time.monotonic() > deadline:
            return usage
        time.sleep(0.5)


def run(liftpass, seed, minutes, work):
    rng = random.Random(seed)
    stack = Stack(work, liftpass)
    history = History()
    stop = threading.Event()
    workers = []
    try:
        t0 = time.monotonic()
        stack.start()
        log(f"stack up after {time.monotonic() - t0:.0f} s")
        nginx = (stack.balancer.host, stack.balancer.port)
        before = {}
        for name, inst in stack.instances.items():
            rec = history.new("warm-up", name, REQUEST_IDS[0])
            sock = open_or_record(("127.0.0.1", inst.port), rec)
            if sock is not None:
                with sock:
                    one_exchange(sock, rec, PATIENT)
            time.sleep(1)
            before[name] = inst.usage()
        # Each client draws from a generator of its own, seeded from the run's.
        sub = lambda: random.Random(rng.getrandbits(64))  # noqa: E731
        workers += [CardReader(history, stop, sub(), REQUEST_IDS, nginx) for _ in range(4)]
        workers.append(Bursts(history, stop, sub(), REQUEST_IDS, nginx))
        workers.append(IndexClient(history, stop, sub(), nginx))
        workers += [Pipeliner(history, stop, sub(), REQUEST_IDS, name,
                              ("127.0.0.1", stack.instances[name].port)) for name in ("A", "B")]
        for w in workers:
            w.start()
        nemesis = Nemesis(stack, history, random.Random(rng.getrandbits(64)), REQUEST_IDS, log)
        fault_rng = random.Random(rng.getrandbits(64))
        time.sleep(10)
        began = time.monotonic()
        kinds = schedule(fault_rng)
        done = set()
        while (time.monotonic() - began < minutes * 60 or done != set(KINDS)) \
                and time.monotonic() - began < minutes * 120 + 600:
            kind = next(kinds)
            nemesis.inject(kind)
            done.add(kind)
            time.sleep(fault_rng.uniform(2, 6))
        nemesis.wait_heals()
        last_heal = max([w.healed or time.monotonic() for w in nemesis.windows])
        log(f"last heal after {last_heal - began:.0f} s of faults; the clients stop")
        stop.set()
        probes = {}
        probe_threads = [threading.Thread(target=lambda n=n, i=i: probes.__setitem__(
            n, probe(history, i, last_heal))) for n, i in stack.instances.items()]
        for t in probe_threads:
            t.start()
        for t in probe_threads:
            t.join(PROBE_BOUND + 30)
        for w in workers:
            w.join(PATIENT + 20)
        time.sleep(2)
        after = {}
        for name, inst in stack.instances.items():
            usage = settled_usage(inst, before[name])
            if usage is not None:
                after[name] = usage
        now = time.monotonic()
        for rec in history.snapshot():
            if rec.outcome is None:
                finish(rec, "timeout", detail="still out at the end")
        records = history.snapshot()
        verdict, judged = judge(records, nemesis.windows, stack.instances, probes, before,
                                after, now, began)
        verdict.breaches += nemesis.findings
        rows = report(verdict, judged, nemesis.windows, stack.instances, KINDS, now)
        return {
            "seed": seed, "minutes": minutes, "requests": len(records),
            "lost": len(verdict.lost), "wrong": len(verdict.wrong),
            "wrong_kinds": dict(verdict.wrong_kinds),
            "breaches": len(verdict.breaches), "right": verdict.right,
            "gave_up": verdict.gave_up, "refused_at_connect": verdict.refused_at_connect,
            "refusals": dict(verdict.refusals), "rows": rows,
            "probes": {k: (round(v, 1) if v is not None else None) for k, v in probes.items()},
            "usage_before": before, "usage_after": after,
            "faults": [{"kind": w.kind, "target": w.target, "at": round(w.start - began, 1),
                        "healed_after": round((w.healed or now) - w.start, 1),
                        "notes": w.notes} for w in nemesis.windows],
            "lost_samples": [_sample(r, why, began) for r, why in verdict.lost[:40]],
            "wrong_samples": [_sample(r, why, began) for r, why in verdict.wrong[:40]],
            "breach_texts": verdict.breaches[:40],
            "rebuilds": [{"member": b["member"], "from": b["from"], "status": b["status"],
                          "at": round(b["at"] - began, 1)} for b in nemesis.rebuilds],
            "work": str(work),
        }
    finally:
        stop.set()
        stack.stop()


def _sample(rec, why, began):
    return {"n": rec.n, "kind": rec.kind, "via": rec.via, "target": rec.target,
            "sent": round(rec.sent - began, 3),
            "took": round((rec.done or rec.sent) - rec.sent, 3), "outcome": rec.outcome,
            "status": rec.status, "body": rec.body.decode(errors="replace")[:200],
            "why": why}


def print_report(r, out=sys.stdout):
    print(f"nemesis seed {r['seed']}, {r['minutes']} minutes of faults", file=out)
    head = (f"{'fault':14} {'injected':>8} {'touched':>8} {'lost':>5} {'wrong':>5}  "
            f"{'refusals':34} longest without a right answer (s)")
    print(head, file=out)
    for row in r["rows"]:
        refusals = ", ".join(f"{k} {v}" for k, v in sorted(row["refusals"].items())) or "-"
        stretch = " ".join(f"{k} {v}" for k, v in sorted(row["longest_without_right"].items()))
        print(f"{row['kind']:14} {row['injected']:8} {row['touched']:8} {row['lost']:5} "
              f"{row['wrong']:5}  {refusals:34} {stretch}", file=out)
    print(f"answers right {r['right']}, clients gave up {r['gave_up']}, refused at connect "
          f"{r['refused_at_connect']}, refusals {r['refusals']}", file=out)
    print(f"after the last heal: {r['probes']} s to answer; descriptors and resident KiB "
          f"before {r['usage_before']}, after {r['usage_after']}", file=out)
    for f in r["faults"]:
        print(f"  {f['at']:7.1f} s  {f['kind']:13} {f['target']:14} healed after "
              f"{f['healed_after']} s  {'; '.join(f['notes'])}", file=out)
    for b in r["rebuilds"]:
        print(f"  {b['at']:7.1f} s  rebuilt {b['member']} from {b['from']} (Patroni answered "
              f"{b['status']}): it was neither leading nor streaming", file=out)
    for title, key in (("lost", "lost_samples"), ("wrong", "wrong_samples")):
        for s in r[key]:
            print(f"  {title}: {s}", file=out)
    for text in r["breach_texts"]:
        print(f"  breach: {text}", file=out)
    print(f"nemesis: seed {r['seed']}, {r['requests']} requests, lost {r['lost']}, wrong "
          f"{r['wrong']}, liveness breaches {r['breaches']}", file=out)


def run_in_namespace(liftpass, seed, minutes, keep=False, timeout=None):
    """Runs the nemesis in a network namespace of its own; returns its result. The
    namespace and whatever still runs in it are removed afterwards."""
    name = f"liftpass-nemesis-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="liftpass-nemesis-"))
    result = work / "result.json"
    try:
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).resolve().parent.parent))
        proc = subprocess.run(["ip", "netns", "exec", name, sys.executable, "-m",
                               "support.nemesis", "--inside", "--liftpass", str(liftpass),
                               "--seed", str(seed), "--minutes", str(minutes),
                               "--work", str(work), "--json", str(result)],
                              env=env, timeout=timeout or minutes * 180 + 1200)
        if not result.exists():
            raise AssertionError(f"the nemesis run failed ({proc.returncode}); its work is in "
                                 f"{work}")
        return json.loads(result.read_text())
    finally:
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:  # only what the run started and left behind
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), 9)
        subprocess.run(["ip", "netns", "delete", name])
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--json", default=None, help="also write the result here")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--work", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(10 ** 6)
    if args.inside:
        r = run(args.liftpass, seed, args.minutes, pathlib.Path(args.work))
        pathlib.Path(args.json).write_text(json.dumps(r, ensure_ascii=False))
        return 0
    print(f"nemesis: seed {seed}", flush=True)
    r = run_in_namespace(args.liftpass, seed, args.minutes, keep=args.keep)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(r, ensure_ascii=False, indent=1))
    print_report(r)
    return 0 if r["lost"] == r["wrong"] == r["breaches"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
