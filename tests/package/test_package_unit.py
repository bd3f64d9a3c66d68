"""The systemd unit as shipped: systemd-analyze verifies it and rates its exposure."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest


UNIT = "liftpass.service"
MAX_EXPOSURE = 2.0
# What the service needs from its unit, beyond the hardening that security rates.
REQUIRED = [
    "User=liftpass",
    "ExecStart=/usr/bin/liftpass start -config /etc/liftpass/config.json",
    "Environment=PGCONNECT_TIMEOUT=10",
    "Restart=on-failure",
    "LogsDirectory=liftpass",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
    "SystemCallFilter=@system-service",
]


@pytest.fixture(scope="module")
def unit_root(package_root, tmp_path_factory):
    """The package's files plus the host's targets, which the unit's default
    dependencies name; systemd-analyze --root= finds nothing else."""
    root = tmp_path_factory.mktemp("unit-root")
    shutil.copytree(package_root, root, dirs_exist_ok=True, symlinks=True)
    for target in pathlib.Path("/lib/systemd/system").glob("*.target"):
        shutil.copy(target, root / "lib/systemd/system")
    return root


def test_unit_settings(package_root):
    lines = (package_root / "lib/systemd/system" / UNIT).read_text().splitlines()
    for line in REQUIRED:
        assert line in lines
    limit = [l for l in lines if l.startswith("LimitNOFILE=")]
    assert len(limit) == 1 and int(limit[0].split("=")[1]) >= 65536


def test_verify_is_clean(unit_root):
    # MANPATH lets the man:liftpass(1) documentation link resolve to the packaged page.
    result = subprocess.run(["systemd-analyze", "verify", f"--root={unit_root}", UNIT],
                            capture_output=True, text=True,
                            env={**os.environ, "MANPATH": str(unit_root / "usr/share/man")})
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_security_exposure_within_threshold(unit_root):
    unit = str(unit_root / "lib/systemd/system" / UNIT)
    # --threshold takes the exposure times ten.
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                             f"--threshold={int(MAX_EXPOSURE * 10)}", unit],
                            capture_output=True, text=True)
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
    assert match, result.stdout + result.stderr
    print("exposure", match.group(1))
    assert float(match.group(1)) <= MAX_EXPOSURE
    assert result.returncode == 0, result.stdout + result.stderr
