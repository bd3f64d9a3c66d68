"""Times floor queries through an idle pacing gate, and one `updatedb` run.

Sets up its own throwaway PostgreSQL cluster, creates the user table with
`updatedb`, inserts one user and starts the service. The queries go one after
another with a pause between them, so each finds the gate idle and should be
answered 4 s after it was sent plus the cost of the lookup and the HTTP round trip.
"""

import argparse
import http.client
import re
import statistics
import sys
import time

from bench_service import database_ready
from support.server import Server

HOLD = 4.0
PAUSE = 0.5  # between queries; the gate is idle again as soon as a reply is out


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
        cluster = setup.cluster
        cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('1001', '张', 'A座')",
                    dbname=cluster.dbname)
        with Server(setup.work, setup.config_path, binary=args.liftpass) as server:
            server.wait_listening(timeout=60)
            host, port = server.host, server.port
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
                                server.stdout())
        print("latency in the access log:", ", ".join(logged))
        print(f"median past the hold: {1000 * statistics.median(overs):+.2f} ms"
              f" (min {1000 * min(overs):+.2f}, max {1000 * max(overs):+.2f})")
        print(f"updatedb on an empty database: {setup.updatedb_seconds:.3f} s")


if __name__ == "__main__":
    main()
