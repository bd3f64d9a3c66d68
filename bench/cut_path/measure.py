"""Times a floor query whose database path is cut, in a network namespace of its own.

`idle`: the cut comes while the instance's one connection sits idle in its pool, so the
query meets it at the reuse test ("-- ping") and then when opening a new connection.
`in-flight`: the lookup is held at the server by a table lock, the path is cut under it and
the lock let go, so the query meets the cut while its statement is out.
"""

import argparse
import os
import concurrent.futures
import subprocess
import sys
import time

from bench_service import database_ready
from support.polling import wait_until
from support.config import write_config
from support.server import Server

HOLD = 4.0
APP = "liftpass-bench-cut"


def iptables(action, port):
    """Adds (-A) or deletes (-D) the cut: every packet to or from the server's port dropped."""
    for direction in ("--dport", "--sport"):
        subprocess.run(["iptables", action, "INPUT", "-p", "tcp", direction, str(port), "-j",
                        "DROP"], check=True)


def calc(server):
    start = time.monotonic()
    status, _, body = server.client.request("GET", "/calc?request_id=1001", timeout=3600)
    return time.monotonic() - start, status, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--timeout", type=int, default=10)
    parser.add_argument("--where", choices=["idle", "in-flight"], default="idle")
    args = parser.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    with database_ready(args.liftpass, "liftpass-bench-cut-") as setup:
        cluster = setup.cluster
        cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('1001', '张', 'A座')",
                    dbname=cluster.dbname)
        config = write_config(setup.work / "cut.json", cluster,
                              db_timeout_seconds=args.timeout or None)
        env = dict(os.environ, PGAPPNAME=APP)
        with Server(setup.work, config, binary=args.liftpass, env=env) as server:
            server.wait_listening(timeout=60)
            elapsed, status, _ = calc(server)
            print(f"before the cut: {status} after {elapsed:.2f} s")
            locker = None
            if args.where == "in-flight":
                locker = cluster.connect(dbname=cluster.dbname)
                with locker.cursor() as cur:
                    cur.execute("BEGIN")
                    cur.execute("LOCK TABLE user_infos IN ACCESS EXCLUSIVE MODE")
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                time.sleep(1.5)  # the pooled connection is due for its reuse test
                answer = pool.submit(calc, server)
                if locker is None:
                    iptables("-A", cluster.port)
                else:
                    wait_until(lambda: cluster.sql(
                        "SELECT 1 FROM pg_stat_activity WHERE application_name = %s AND "
                        "wait_event_type = 'Lock'", (APP,)), "the lookup to wait", 60)
                    iptables("-A", cluster.port)
                    with locker.cursor() as cur:
                        cur.execute("COMMIT")
                elapsed, status, body = answer.result()
            print(f"cut ({args.where}, db_timeout_seconds {args.timeout or 'absent'}): {status} "
                  f"after {elapsed:.2f} s, {elapsed - HOLD:.2f} s after its release")
            print("process log:", server.stdout().strip().splitlines()[-2])
            iptables("-D", cluster.port)
            elapsed, status, body = calc(server)
            print(f"path back: {status} {body.decode()} after {elapsed:.2f} s")
            if locker is not None:
                locker.close()


if __name__ == "__main__":
    sys.exit(main())
