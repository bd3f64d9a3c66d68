"""A database path cut like a black hole: every packet to and from the server's port dropped,
nothing answering. Runs inside a network namespace of its own (`unshare -n`, as root), where
the cluster, the instance and the client all live, so the iptables rule touches nothing else.

    unshare -n python3 -m support.blackhole --liftpass BIN --timeout 3 [--where in-flight]

prints one JSON object: the query before the cut, the query that meets the cut (status,
seconds after its release by the gate, the process log's last line about it) and the query
after the path is back. `idle`: the cut comes while the instance's connection sits in its pool;
`in-flight`: the lookup is held at the server by a table lock, the path is cut under it, and
the lock let go. Used by the end-to-end test of the cut and by bench/cut_path.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from support.cluster import Cluster
from support.config import write_config
from support.polling import wait_until
from support.server import Server, updatedb

HOLD = 4.0  # the gate's hold before a query is released
APP = "liftpass-blackhole"


def namespace_usable():
    """Whether this process may make a network namespace with an iptables rule in it."""
    try:
        return subprocess.run(["unshare", "-n", "iptables", "-L", "INPUT"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def run_in_namespace(liftpass, timeout, where="idle"):
    """Runs the measurement in a new network namespace; returns its result."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).resolve().parent.parent))
    out = subprocess.run(["unshare", "-n", sys.executable, "-m", "support.blackhole",
                          "--liftpass", str(liftpass), "--timeout", str(timeout),
                          "--where", where], env=env, capture_output=True, check=True,
                         timeout=3600)
    return json.loads(out.stdout)


def _iptables(action, port):
    for direction in ("--dport", "--sport"):
        subprocess.run(["iptables", action, "INPUT", "-p", "tcp", direction, str(port), "-j",
                        "DROP"], check=True)


def _calc(server):
    start = time.monotonic()
    status, _, body = server.client.request("GET", "/calc?request_id=1001", timeout=3600)
    return {"status": status, "body": body.decode(), "seconds": time.monotonic() - start}


def measure(liftpass, timeout, where):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="liftpass-blackhole-"))
    cluster = Cluster()
    try:
        cluster.start()
        config = write_config(work / "config.json", cluster, db_timeout_seconds=timeout or None)
        updatedb(config, binary=liftpass, cwd=work)
        cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('1001', '张', 'A座')",
                    dbname=cluster.dbname)
        result = {}
        with Server(work, config, binary=liftpass, env=dict(os.environ, PGAPPNAME=APP)) as server:
            server.wait_listening(timeout=60)
            result["before"] = _calc(server)
            locker = None
            if where == "in-flight":
                locker = cluster.connect(dbname=cluster.dbname)
                with locker.cursor() as cur:
                    cur.execute("BEGIN")
                    cur.execute("LOCK TABLE user_infos IN ACCESS EXCLUSIVE MODE")
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                time.sleep(1.5)  # the pooled connection is due for its reuse test
                answer = pool.submit(_calc, server)
                if locker is not None:
                    wait_until(lambda: cluster.sql(
                        "SELECT 1 FROM pg_stat_activity WHERE application_name = %s AND "
                        "wait_event_type = 'Lock'", (APP,)), "the lookup to wait", 60)
                _iptables("-A", cluster.port)
                if locker is not None:
                    with locker.cursor() as cur:
                        cur.execute("COMMIT")
                cut = answer.result()
            cut["after_release"] = cut["seconds"] - HOLD
            cut["log"] = [line for line in server.stdout().splitlines()
                          if "1001 的记录失败" in line][-1]
            result["cut"] = cut
            _iptables("-D", cluster.port)
            result["after"] = _calc(server)
            if locker is not None:
                locker.close()
        return result
    finally:
        cluster.remove()
        shutil.rmtree(work, ignore_errors=True)


def _main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--timeout", type=int, default=10)
    parser.add_argument("--where", choices=["idle", "in-flight"], default="idle")
    args = parser.parse_args()
    print(json.dumps(measure(args.liftpass, args.timeout, args.where), ensure_ascii=False))


if __name__ == "__main__":
    _main()
