"""scripts/run-local, from a copy of the script in a folder of its own.

On an address another program listens on it says so, names LIFTPASS_LISTEN and ends
before installing, building or printing its banner: beside nothing else, should the check
let it through, it stops at the missing scripts/install-deps instead of starting a cluster
in the clone.

Two of them on two ports share one cluster and keep their own admin port, configuration
and log, so that what the first printed and the files the docs point at stay the first's.
There the copy gets an install-deps with nothing to do (the packages are here) and the
build folder of the program under test as its build/release, which the build finds up to
date."""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess

import pytest

from support.client import Client
from support.net import free_port, wait_listening

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("bound, listen", [
    ("127.0.0.1", "127.0.0.1:{port}"),
    ("0.0.0.0", ":{port}"),
    ("0.0.0.0", "127.0.0.1:{port}"),
])
def test_run_local_names_liftpass_listen_when_the_port_is_taken(tmp_path, bound, listen):
    (tmp_path / "scripts").mkdir()
    script = tmp_path / "scripts" / "run-local"
    shutil.copy2(REPO / "scripts" / "run-local", script)
    with socket.socket() as taken:
        taken.bind((bound, 0))
        taken.listen()
        address = listen.format(port=taken.getsockname()[1])
        proc = subprocess.run([str(script)], env={"PATH": "/usr/bin:/bin",
                                                  "LIFTPASS_LISTEN": address},
                              capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert f"{address} is taken" in proc.stderr and "LIFTPASS_LISTEN" in proc.stderr
    assert "Serving on" not in proc.stdout


class RunLocal:
    """One scripts/run-local of the copy in `clone`, serving on 127.0.0.1:`port`; its
    output (the script's, then the program's) goes to a file."""

    def __init__(self, clone, port):
        self.clone, self.port = clone, port
        self.out = clone / f"run-local-{port}.out"
        env = dict(os.environ, LIFTPASS_LISTEN=f"127.0.0.1:{port}")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([str(clone / "scripts/run-local")], env=env,
                                         stdout=out, stderr=subprocess.STDOUT)
        wait_listening(self.proc, "127.0.0.1", port, timeout=300, what="run-local",
                       report=self.output)

    def output(self):
        return self.out.read_text(errors="replace")

    def files(self):
        return self.clone / ".local" / str(self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # Ctrl-C
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def clone(tmp_path):
    clone = tmp_path / "clone"
    (clone / "scripts").mkdir(parents=True)
    shutil.copy2(REPO / "scripts" / "run-local", clone / "scripts" / "run-local")
    # What it writes the container's configuration with, from the image's.
    shutil.copy2(REPO / "scripts" / "container-config", clone / "scripts" / "container-config")
    (clone / "packaging").mkdir()
    shutil.copy2(REPO / "packaging" / "container-config.json", clone / "packaging")
    deps = clone / "scripts" / "install-deps"
    deps.write_text("#!/bin/sh\n# The packages are installed: the tests run here.\nexit 0\n")
    deps.chmod(0o755)
    (clone / "build").mkdir()
    (clone / "build" / "release").symlink_to(pathlib.Path(os.environ["LIFTPASS_BIN"]).parent)
    try:
        yield clone
    finally:
        subprocess.run([str(clone / "scripts" / "run-local"), "reset"], capture_output=True,
                       timeout=120)


def test_two_run_locals_on_two_ports_keep_their_own_files(clone):
    first = second = None
    try:
        first = RunLocal(clone, free_port())
        second = RunLocal(clone, free_port())
        outputs = {r.port: r.output() for r in (first, second)}
        admin = {}
        for r in (first, second):
            out = outputs[r.port]
            admin[r.port] = int((r.files() / "admin-port").read_text())
            config = (r.files() / "config.json").read_text()
            assert f'"listen_addr": "127.0.0.1:{r.port}"' in config
            assert f'"admin_addr": "127.0.0.1:{admin[r.port]}"' in config
            assert f'"log_path": "{r.files()}/liftpass.log"' in config
            # Beside it, the same service for the container on the host's network: the
            # database and addresses as the host sees them, the image's settings, no log file.
            host, contained = json.loads(config), json.loads(
                (r.files() / "container-config.json").read_text())
            image = json.loads((REPO / "packaging" / "container-config.json").read_text())
            assert contained == {**image, **{k: v for k, v in host.items() if k != "log_path"},
                                 "log_path": "/dev/null"}
            assert (r.files() / "container-config.json").stat().st_mode & 0o077 == 0
            # The program of this run serves the admin port its folder names.
            assert f"开始监听管理接口: 127.0.0.1:{admin[r.port]}" in out, out
            # The banner's check shows its status: /ready answers with no body.
            assert f"curl -i 'http://127.0.0.1:{admin[r.port]}/ready'" in out, out
        assert admin[first.port] != admin[second.port]

        # The cluster is made by the first, told before the build's own output; the
        # second finds it.
        out = outputs[first.port]
        lines = out.splitlines()
        created = [i for i, line in enumerate(lines)
                   if line.startswith("run-local: creating a PostgreSQL cluster")]
        built = [i for i, line in enumerate(lines) if re.match(r"ninja: |\[\d+/\d+\] ", line)]
        assert created and built and created[0] < built[0], out
        assert "creating a PostgreSQL cluster" not in outputs[second.port]

        # The docs' command, in the first one's folder, reaches the first.
        command = f'curl -si "http://127.0.0.1:$(cat .local/{first.port}/admin-port)/ready"'
        ready = subprocess.run(["bash", "-c", command], cwd=clone, capture_output=True,
                               text=True, timeout=30)
        assert ready.stdout.startswith("HTTP/1.1 200"), ready.stdout + ready.stderr
        for r in (first, second):
            status, _, body = Client("127.0.0.1", r.port).request("GET", "/")
            assert status == 200, body
        second.stop()
        assert first.proc.poll() is None
        status, _, _ = Client("127.0.0.1", admin[first.port]).request("GET", "/ready")
        assert status == 200
    finally:
        for r in (first, second):
            if r:
                r.stop()
