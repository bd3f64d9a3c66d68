"""Runs the built binary: `liftpass updatedb` once, or one `liftpass start` process.

The server writes its standard output and standard error to files in its working
directory, so a caller can read the process log and the access log while it runs.
"""

import json
import os
import pathlib
import subprocess
import time

from support.client import Client
from support.net import wait_listening

BIN = os.environ.get("LIFTPASS_BIN", "liftpass")


def updatedb(config_path, binary=BIN, cwd=None):
    """Runs `updatedb` with the configuration; raises if it fails."""
    subprocess.run([binary, "updatedb", "-config", str(config_path)], cwd=cwd, check=True,
                   capture_output=True)


class Server:
    """One `liftpass start` process; a context manager that stops it on leaving.

    `prefix` goes before the command (for example `taskset -c 0`); `stdout_path` sends
    standard output to another file than the working directory's stdout.txt.
    """

    def __init__(self, workdir, config_path, env=None, binary=BIN, prefix=(), stdout_path=None):
        self.workdir = workdir = pathlib.Path(workdir)
        self.config = json.loads(pathlib.Path(config_path).read_text())
        self.stdout_path = pathlib.Path(stdout_path) if stdout_path else workdir / "stdout.txt"
        self.stderr_path = workdir / "stderr.txt"
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([*prefix, binary, "start", "-config", str(config_path)],
                                     stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL,
                                     env=env, cwd=workdir)
        host, _, port = self.config["listen_addr"].rpartition(":")
        self.host = host or "127.0.0.1"
        self.port = int(port or 80)
        self.client = Client(self.host, self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def wait_listening(self, timeout=None):
        """Waits for the main listener, and for the admin listener when the configuration
        names one: it starts after the main one, and a slow build (the sanitizers) shows
        the gap."""
        if timeout is None:
            # Start-up (the ballast above all) runs several times slower under the sanitizers.
            timeout = 90 if os.environ.get("LIFTPASS_SANITIZED") == "1" else 30
        report = lambda: self.stdout() + self.stderr()  # noqa: E731
        wait_listening(self.proc, self.host, self.port, timeout, "server", report)
        admin = self.config.get("admin_addr")
        if admin:
            host, _, port = admin.rpartition(":")
            wait_listening(self.proc, host.strip("[]") or "127.0.0.1", int(port), timeout,
                           "admin listener", report)
        return self

    def stdout(self):
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def wait_output(self, text, timeout=10):
        """Waits until `text` shows on standard output; returns the output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.stdout()
            if text in out:
                return out
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not in output: {self.stdout()!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()
