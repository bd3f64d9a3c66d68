"""Times a floor query whose database path is cut (support/blackhole.py), and prints the
figures."""

import argparse
import sys

from support.blackhole import measure


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--liftpass", required=True)
    parser.add_argument("--timeout", type=int, default=10)
    parser.add_argument("--where", choices=["idle", "in-flight"], default="idle")
    args = parser.parse_args()
    r = measure(args.liftpass, args.timeout, args.where)
    print(f"before the cut: {r['before']['status']} after {r['before']['seconds']:.2f} s")
    cut = r["cut"]
    print(f"cut ({args.where}, db_timeout_seconds {args.timeout or 'absent'}): {cut['status']} "
          f"after {cut['seconds']:.2f} s, {cut['after_release']:.2f} s after its release")
    print("process log:", cut["log"])
    print(f"path back: {r['after']['status']} {r['after']['body']} after "
          f"{r['after']['seconds']:.2f} s")


if __name__ == "__main__":
    sys.exit(main())
