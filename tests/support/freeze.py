"""Processes held still: what a frozen server, a silently dropped flow or a stalled machine
looks like from outside."""

import contextlib
import os
import signal


@contextlib.contextmanager
def stopped(pids):
    """The processes stay stopped (SIGSTOP) for the block and go on afterwards."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
