"""Times `liftpass start` up to its initialisation lines, and the naive ballast build.

`start` is given a configuration whose database port is 0, so right after the
ballast is built the database connection fails and the process ends on its own.
"""

import argparse
import os
import pathlib
import selectors
import statistics
import subprocess
import sys
import time

from support.config import write_config

INIT_LINE = "应用程序正在初始化...".encode()
DONE_LINE = "应用程序初始化成功".encode()
CONNECT_FAILED = "连接数据库失败".encode()


def time_start(binary, config, work, timeout=60.0):
    """One run: seconds from launch to each initialisation line, stamped as the line arrives."""
    env = dict(os.environ, PGCONNECT_TIMEOUT="2")
    launched = time.monotonic()
    proc = subprocess.Popen([binary, "start", "-config", config], cwd=work, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    stamps = {}
    pending = b""
    output = b""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = launched + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            now = time.monotonic()
            if not chunk:
                break
            output += chunk
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                for key, marker in (("init", INIT_LINE), ("done", DONE_LINE)):
                    if marker in line and key not in stamps:
                        stamps[key] = now - launched
    finally:
        sel.close()
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    if "init" not in stamps or "done" not in stamps:
        sys.exit(f"liftpass start did not log both initialisation lines "
                 f"(status {proc.returncode}); stdout was:\n{output.decode(errors='replace')}")
    return stamps["done"], stamps["done"] - stamps["init"], CONNECT_FAILED in output


def time_naive(binary):
    done = subprocess.run([binary], check=True, capture_output=True, text=True)
    return float(done.stdout.strip())


def fmt(values):
    return " ".join(f"{v:.3f}" for v in values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--naive", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    work = pathlib.Path(args.work)
    config = write_config(work / "config.json", db_addr="127.0.0.1", db_port=0,
                          db_username="bench", db_password="", db_name="bench",
                          listen_addr="127.0.0.1:0", log_path=str(work / "liftpass.log"))
    to_done, ballast, ended_on_db = [], [], True
    for _ in range(args.runs):
        total, build, failed = time_start(args.liftpass, config, args.work)
        to_done.append(total)
        ballast.append(build)
        ended_on_db = ended_on_db and failed
    naive = [time_naive(args.naive) for _ in range(args.runs)]

    m_done, m_ballast, m_naive = (statistics.median(v) for v in (to_done, ballast, naive))
    print(f"runs: {args.runs}")
    print(f"liftpass start, launch to \"应用程序初始化成功\": median {m_done:.3f} s  ({fmt(to_done)})")
    print(f"liftpass start, between the two lines (ballast): median {m_ballast:.3f} s  ({fmt(ballast)})")
    print(f"naive per-byte build: median {m_naive:.3f} s  ({fmt(naive)})")
    print(f"naive / ballast: {m_naive / m_ballast:.1f}x")
    if not ended_on_db:
        print("note: not every run ended with \"连接数据库失败\"; the process was killed instead")


if __name__ == "__main__":
    main()
