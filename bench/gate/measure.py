"""Times floor queries through an idle pacing gate, and one `updatedb` run.

Sets up its own throwaway PostgreSQL cluster, creates the user table with
`updatedb`, inserts one user and starts the service. The queries go one after
another with a pause between them, so each finds the gate idle and should be
answered 4 s after it was sent plus the cost of the lookup and the HTTP round trip.
"""

import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_service import database_ready, stop  # noqa: E402

HOLD = 4.0
PAUSE = 0.5  # between queries; the gate is idle again as soon as a reply is out


def wait_listening(proc, host, port, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"liftpass start ended with status {proc.returncode}")
        try:
            conn = http.client.HTTPConnection(host, port, timeout=1)
            conn.request("GET", "/")
            conn.getresponse().read()
            conn.close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("liftpass start did not listen in time")


def query(host, port, request_id):
    """Seconds from sending the request to having the whole reply; and the reply."""
    conn = http.client.HTTPConnection(host, port, timeout=60)
    conn.connect()  # not part of the figure
    start = time.monotonic()
    conn.request("GET", f"/calc?request_id={request_id}")
    resp = conn.getresponse()
    body = resp.read()
    elapsed = time.monotonic() - start
    conn.close()
    return elapsed, resp.status, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    with database_ready(args.liftpass, "liftpass-bench-gate-") as setup:
        work, config_path, cluster = setup.work, setup.config_path, setup.cluster
        host, port, updatedb = "127.0.0.1", setup.port, setup.updatedb_seconds
        proc = None
        try:
            cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('1001', '张', 'A座')",
                        dbname=cluster.dbname)

            stdout_path = os.path.join(work, "stdout.txt")
            with open(stdout_path, "wb") as out, \
                    open(os.path.join(work, "stderr.txt"), "wb") as err:
                proc = subprocess.Popen([args.liftpass, "start", "-config", config_path], cwd=work,
                                        stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            wait_listening(proc, host, port)

            overs = []
            for i in range(args.runs):
                time.sleep(PAUSE)
                elapsed, status, body = query(host, port, "1001")
                if status != 200 or b'"success":true' not in body:
                    sys.exit(f"unexpected reply {status}: {body!r}")
                overs.append(elapsed - HOLD)
                print(f"query {i + 1}: {elapsed:.4f} s, {1000 * (elapsed - HOLD):+.2f} ms past the"
                      " hold")
            logged = re.findall(r"\| 200 \| +(\S+) \|.*\"/calc\?request_id=1001\"",
                                open(stdout_path, encoding="utf-8").read())
            print("latency in the access log:", ", ".join(logged))
            print(f"median past the hold: {1000 * statistics.median(overs):+.2f} ms"
                  f" (min {1000 * min(overs):+.2f}, max {1000 * max(overs):+.2f})")
            print(f"updatedb on an empty database: {updatedb:.3f} s")
        finally:
            stop(proc)


if __name__ == "__main__":
    main()
