"""A `kill -9` failover under Patroni, measured from the clients' side. Runs inside a network
namespace of its own (`ip netns add`, loopback up), where the Patroni cluster
(support.patroni), the liftpass instances and their clients all live.

    python3 -m support.patroni_failover --liftpass BIN [--timings tuned|default] [--retry 30]

prints one JSON object (run it inside the namespace); with --report it makes the namespace
itself, runs there, and prints the figures of docs/deployment.md instead (as root, with tests/
on PYTHONPATH). Four instances serve floor queries to a few clients each: two connect
directly (every member in `db_addr`, `db_target_session_attrs` read-write) and two through
HAProxy (Patroni's /primary check); of each pair, one runs without `db_retry_seconds` and one
with it. Under that load the primary's Patroni and postmaster are killed together with
SIGKILL; a replica takes over; then the old primary is started again and rejoins as a replica
(pg_rewind when its history forked). Every answer is kept with its times, counted from the
kill. Used by tests/e2e/test_patroni_failover.py and for the figures in docs/deployment.md.
"""

import argparse
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from support.config import write_config
from support.constants import NO_RECORD_BODY, floor_of, found_body
from support.floor_load import FloorLoad
from support.net import free_port
from support.patroni import (DEFAULT, HAPROXY_PRIMARY_PORT, MEMBERS, PG_PORT, TUNED,
                             PatroniCluster, member_host)
from support.server import Server, updatedb

USERS = [("1001", "张伟", "A座 12层"), ("1002", "李娜", "B座 3层"), ("1003", "王芳", "C座 7层")]
REQUEST_IDS = [u[0] for u in USERS] + ["9999"]
ROLE = "liftpass"
DB_TIMEOUT = 10  # the packaged db_timeout_seconds
GATE_SLOT = 4.0


def expected(request_id):
    for rid, name, data in USERS:
        if rid == request_id:
            return found_body(floor_of(name, data))
    return NO_RECORD_BODY


def run_in_namespace(liftpass, timings="tuned", retry=30, timeout=1200):
    """Makes a network namespace, runs the measurement in it and returns its result; the
    namespace and whatever still runs in it are removed afterwards."""
    name = f"liftpass-patroni-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).resolve().parent.parent))
        out = subprocess.run(["ip", "netns", "exec", name, sys.executable, "-m",
                              "support.patroni_failover", "--liftpass", str(liftpass),
                              "--timings", timings, "--retry", str(retry)],
                             env=env, capture_output=True, timeout=timeout)
        if out.returncode != 0:
            raise AssertionError(f"the measurement failed ({out.returncode}):\n"
                                 f"{out.stderr.decode(errors='replace')[-6000:]}")
        return json.loads(out.stdout)
    finally:
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:  # only what the measurement started and left behind
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), 9)
        subprocess.run(["ip", "netns", "delete", name])


def namespace_usable():
    """Whether this process may make a network namespace, and the cluster's parts exist."""
    if os.geteuid() != 0 or not all(shutil.which(b) for b in ("ip", "patroni", "etcd",
                                                                  "haproxy")):
        return False
    name = f"liftpass-probe-{uuid.uuid4().hex[:8]}"
    try:
        ok = subprocess.run(["ip", "netns", "add", name], capture_output=True,
                            timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    if ok:
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)
    return ok


def _clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("PG")}


def prepare_database(patroni, work, liftpass):
    """The role, its database, the table made by `updatedb` and the users, on the leader;
    returns the role's password once every replica holds the rows."""
    password = "pw-" + uuid.uuid4().hex[:12]
    leader = patroni.leader()
    patroni.sql(leader, f"CREATE ROLE {ROLE} LOGIN PASSWORD %s", (password,))
    patroni.sql(leader, f"CREATE DATABASE {ROLE} OWNER {ROLE}")
    patroni.wait_database_everywhere(ROLE)
    config = _config(work / "updatedb.json", password, route="direct", retry=None)
    updatedb(config, binary=liftpass, cwd=work)
    with patroni.connect(leader, ROLE) as conn, conn.cursor() as cur:
        cur.executemany("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)",
                        USERS)
    conn.close()
    for member in MEMBERS:
        patroni.wait(lambda m=member: _rows(patroni, m) == len(USERS), f"the rows on {member}",
                     60)
    return password


def _rows(patroni, member):
    try:
        return patroni.sql(member, "SELECT count(*) FROM user_infos", dbname=ROLE)[0][0]
    except Exception:  # not there yet
        return -1


def _config(path, password, route, retry):
    fields = {"db_username": ROLE, "db_password": password, "db_name": ROLE,
              "listen_addr": f"127.0.0.1:{free_port()}",
              "log_path": str(path.parent / "liftpass.log"),
              "db_timeout_seconds": DB_TIMEOUT, "db_retry_seconds": retry}
    if route == "direct":
        fields.update(db_addr=",".join(member_host(m) for m in MEMBERS), db_port=PG_PORT,
                      db_target_session_attrs="read-write")
    else:
        fields.update(db_addr="127.0.0.1", db_port=HAPROXY_PRIMARY_PORT)
    return write_config(path, None, **fields)


def _summary(name, route, retry, answers, t_kill, t_new, t_rejoin):
    rows = [{"id": a.request_id, "sent": round(a.sent - t_kill, 3),
             "answered": round(a.answered - t_kill, 3), "status": a.status,
             "right": a.status == 200 and a.body == expected(a.request_id),
             "body": a.body.decode(errors="replace")} for a in answers]
    before = [r for r in rows if r["answered"] < 0]
    failed = [r for r in rows if r["status"] != 200]
    wrong = [r for r in rows if r["status"] == 200 and not r["right"]]
    failover = t_new - t_kill
    last_bad = max([r["answered"] for r in failed] + [failover])
    recovered = min([r["answered"] for r in rows if r["right"] and r["answered"] >= last_bad],
                    default=None)
    return {
        "instance": name, "route": route, "db_retry_seconds": retry,
        "answers": len(rows), "failed": len(failed), "wrong_bodies": len(wrong),
        "right_again_after": recovered,
        "latency_before_max": max((r["answered"] - r["sent"] for r in before), default=None),
        "latency_max": max(r["answered"] - r["sent"] for r in rows),
        "answered_after_rejoin": len([r for r in rows if r["sent"] > t_rejoin - t_kill]),
        "rows": rows,
    }


def measure(liftpass, timings, retry, clients=2, before=8.0, after_failover=12.0,
            after_rejoin=8.0):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="liftpass-patroni-"))
    os.chmod(work, 0o755)
    patroni = PatroniCluster(work / "patroni", TUNED if timings == "tuned" else DEFAULT)
    servers = []
    try:
        t0 = time.monotonic()
        patroni.start()
        password = prepare_database(patroni, work, liftpass)
        setup_seconds = time.monotonic() - t0
        layout = [(f"{route}-{'retry' if key else 'once'}", route, key)
                  for route in ("direct", "haproxy") for key in (None, retry)]
        for name, route, key in layout:
            d = work / name
            d.mkdir()
            servers.append(Server(d, _config(d / "config.json", password, route, key),
                                  binary=liftpass, env=_clean_env()))
        for server in servers:
            server.wait_listening(timeout=60)
        loads = [FloorLoad(s.client, REQUEST_IDS, clients=clients).start() for s in servers]
        time.sleep(before)

        old = patroni.leader()
        t_kill = time.monotonic()
        patroni.kill(old)
        others = [m for m in MEMBERS if m != old]
        new = patroni.wait(lambda: patroni.leader(others), "a new primary", 180)
        t_new = time.monotonic()
        time.sleep(after_failover)

        log_before = len(patroni.log(old))
        t_restart = time.monotonic()
        patroni.start_member(old)
        patroni.wait(lambda: patroni.role_check(old, "replica") == 200
                     and old in patroni.streaming(), f"{old} to stream from {new}", 180)
        t_rejoin = time.monotonic()
        rejoin_log = patroni.log(old)[log_before:]
        time.sleep(after_rejoin)
        all_answers = [load.stop() for load in loads]

        return {
            "timings": patroni.timings, "setup_seconds": round(setup_seconds, 1),
            "old_primary": old, "new_primary": new,
            "failover_seconds": round(t_new - t_kill, 2),
            "rejoin_seconds": round(t_rejoin - t_kill, 2),
            "rejoin_after_start_seconds": round(t_rejoin - t_restart, 2),
            "old_primary_in_recovery": patroni.sql(old, "SELECT pg_is_in_recovery()")[0][0],
            "pg_rewind": "pg_rewind" in rejoin_log,
            "instances": [_summary(name, route, key, answers, t_kill, t_new, t_rejoin)
                          for (name, route, key), answers in zip(layout, all_answers)],
        }
    finally:
        for server in servers:
            server.stop()
        patroni.stop()
        shutil.rmtree(work, ignore_errors=True)


def _main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--timings", choices=["tuned", "default"], default="tuned")
    parser.add_argument("--retry", type=int, default=30)
    parser.add_argument("--report", action="store_true")
    args = parser.parse_args()
    if not args.report:
        print(json.dumps(measure(args.liftpass, args.timings, args.retry), ensure_ascii=False))
        return
    r = run_in_namespace(args.liftpass, args.timings, args.retry)
    print(f"Patroni {r['timings']}: new primary after {r['failover_seconds']} s; "
          f"{r['old_primary']} back as a replica {r['rejoin_after_start_seconds']} s after its "
          f"start, {r['rejoin_seconds']} s after the kill (pg_rewind: {r['pg_rewind']})")
    for inst in r["instances"]:
        print(f"{inst['instance']:14} answers {inst['answers']:3}  failed {inst['failed']}  "
              f"wrong bodies {inst['wrong_bodies']}  right again after "
              f"{inst['right_again_after']} s  longest answer {inst['latency_max']:.1f} s "
              f"(before the kill {inst['latency_before_max']:.1f} s)")


if __name__ == "__main__":
    _main()
