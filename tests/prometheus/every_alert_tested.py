"""Fails unless every alert of the rules file (argv[1]) has a case of its own in the promtool
test file (argv[2]), where a test names it as `alertname: NAME`."""

import re
import sys

rules, tests = (open(path, encoding="utf-8").read() for path in sys.argv[1:3])
alerts = re.findall(r"^\s*- alert: (\w+)\s*$", rules, re.M)
tested = set(re.findall(r"alertname: (\w+)", tests))
missing = [a for a in alerts if a not in tested]
if not alerts or missing:
    sys.exit(f"alerts without a promtool test case: {missing or 'no alerts found'}")
print(f"{len(alerts)} alerts, each with a test case")
