"""scripts/run-local on an address another program listens on: it says so, names
LIFTPASS_LISTEN and ends before installing, building or printing its banner.

The script runs from a copy in a folder of its own, beside nothing else: should the check
let it through, it stops at the missing scripts/install-deps instead of starting a
cluster in the clone."""

import pathlib
import shutil
import socket
import subprocess

import pytest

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
