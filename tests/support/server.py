"""Runs the built binary under `start` for tests and talks HTTP to it.

The process writes its standard output and standard error to files in the test's
directory, so a test can read the process log and the access log while it runs.
"""

import http.client
import json
import os
import socket
import subprocess
import time

BIN = os.environ.get("LIFTPASS_BIN", "liftpass")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path, cluster, **overrides):
    """A configuration file for the cluster's normal role; keys can be overridden."""
    config = {
        "db_addr": cluster.host,
        "db_port": cluster.port,
        "db_username": cluster.user,
        "db_password": cluster.password,
        "db_name": cluster.dbname,
        "listen_addr": f"127.0.0.1:{free_port()}",
        "log_path": str(path.parent / "liftpass.log"),
    }
    config.update(overrides)
    path.write_text(json.dumps(config, ensure_ascii=False, indent=4))
    return config


class Server:
    """One `liftpass start` process."""

    def __init__(self, workdir, config_path, env=None):
        self.workdir = workdir
        self.config = json.loads(config_path.read_text())
        self.stdout_path = workdir / "stdout.txt"
        self.stderr_path = workdir / "stderr.txt"
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BIN, "start", "-config", str(config_path)],
                                     stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL,
                                     env=env, cwd=workdir)
        host, _, port = self.config["listen_addr"].rpartition(":")
        self.host = host or "127.0.0.1"
        self.port = int(port or 80)

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}: "
                                     f"{self.stdout()}{self.stderr()}")
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server did not listen in time")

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

    def request(self, method, target, headers=None, timeout=60):
        """One request on a new connection: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, target, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def raw(self, data, timeout=10):
        """Sends raw bytes and returns everything read until the server closes or goes quiet."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            return b"".join(chunks)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()
