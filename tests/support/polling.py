"""Waiting for something the tests cannot be told about, by asking again."""

import time


def wait_until(check, what="condition", timeout=30):
    """Polls `check` until it returns something true and returns that value. The time-out
    only ends a broken run; nothing is asserted about speed."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
