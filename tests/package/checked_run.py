"""Runs a command for a package check and fails the test, with its output, if it fails."""

import subprocess


def run(*args, **kwargs):
    """subprocess.run with text output captured; asserts exit status 0."""
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{args} exited {result.returncode}:\n{result.stdout}{result.stderr}"
    return result
