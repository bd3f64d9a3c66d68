"""A bounded steady load on the service, counting every way an answer can be lost.

    python3 -m support.steady_load HOST PORT ID EXPECTED_FLOOR_BODY INDEX_TEXT \
        --clients 4 --seconds 40 [--index-only] [--until-input-ends]

Half the clients (at least one) send `GET /` in a loop, the others floor queries for ID, each
request on a new connection, for SECONDS. With --index-only every client sends `GET /`, back
to back: a burst that keeps connections waiting to be accepted at any moment. With
--until-input-ends the load also stops once standard input ends, so that a caller can hold
it around an event whose moment it does not know beforehand. One JSON line on standard output: requests sent,
answered right, and the failures by kind: refused (connection refused), reset (reset or
closed without a reply), timeout, status (an answer other than 200) and body (200 with
another body than expected); the longest floor query in seconds.
"""

import argparse
import http.client
import json
import socket
import sys
import threading
import time

from support import openapi

# Every reply is held to the HTTP description where it can be (not inside a bare system).
CHECKED = openapi.usable()


def one(host, port, target, want, timeout):
    """('ok' or the failure's kind, seconds)."""
    began = time.monotonic()
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        body = resp.read()
        if CHECKED:
            openapi.observe("GET", target, resp.status, {k.lower(): v for k, v in resp.getheaders()},
                            body)
        if resp.status != 200:
            return "status", time.monotonic() - began
        return ("ok" if body == want else "body"), time.monotonic() - began
    except ConnectionRefusedError:
        return "refused", time.monotonic() - began
    except (ConnectionResetError, http.client.RemoteDisconnected, BrokenPipeError):
        return "reset", time.monotonic() - began
    except (socket.timeout, TimeoutError):
        return "timeout", time.monotonic() - began
    finally:
        conn.close()


def run(host, port, request_id, floor_body, index_text, clients, seconds, timeout=120,
        index_only=False, stop=None):
    """The counts; `stop`, a threading.Event, ends the load early once set."""
    counts = {"sent": 0, "ok": 0, "refused": 0, "reset": 0, "timeout": 0, "status": 0,
              "body": 0, "longest_floor_query": 0.0}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def client(n):
        floor = n % 2 == 1 and not index_only
        target = f"/calc?request_id={request_id}" if floor else "/"
        want = floor_body if floor else index_text
        while time.monotonic() < deadline and not (stop and stop.is_set()):
            kind, took = one(host, port, target, want, timeout)
            with lock:
                counts["sent"] += 1
                counts[kind] += 1
                if floor:
                    counts["longest_floor_query"] = max(counts["longest_floor_query"], took)
            # A failure is not retried at once: a refusing port would spin the loop.
            time.sleep(0.2 if kind != "ok" else 0.0 if floor or index_only else 0.05)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("request_id")
    parser.add_argument("floor_body")
    parser.add_argument("index_text")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--index-only", action="store_true")
    parser.add_argument("--until-input-ends", action="store_true")
    a = parser.parse_args()
    stop = threading.Event()
    if a.until_input_ends:
        def watch_input():
            sys.stdin.read()
            stop.set()
        threading.Thread(target=watch_input, daemon=True).start()
    print(json.dumps(run(a.host, a.port, a.request_id, a.floor_body.encode(),
                         a.index_text.encode(), a.clients, a.seconds, index_only=a.index_only,
                         stop=stop)), flush=True)


if __name__ == "__main__":
    main()
