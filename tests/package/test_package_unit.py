"""The systemd units as shipped, the service and the template for several instances:
systemd-analyze verifies them and rates their exposure."""

import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest


# Each unit and the configuration file it reads.
UNITS = {"liftpass.service": "/etc/liftpass/config.json",
         "liftpass@.service": "/etc/liftpass/%i.json"}
MAX_EXPOSURE = 2.0
# What the service needs from its unit, beyond the hardening that security rates.
REQUIRED = [
    "Type=notify",
    "User=liftpass",
    "Environment=PGCONNECT_TIMEOUT=10",
    "Restart=on-failure",
    # 5 s above the drain's bound with the packaged values (30 + 10 + 1; the unit test
    # config_packaging_test derives it from the key table), so the drain ends on its own.
    "TimeoutStopSec=50s",
    "LogsDirectory=liftpass",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
    "SystemCallFilter=@system-service",
    # A reload is a hangup, which reopens the log and reads the configuration again; the
    # shell's kill, since /bin/kill (procps) is not on every system.
    "ExecReload=/bin/sh -c 'kill -HUP \"$MAINPID\"'",
]


@pytest.fixture(scope="module")
def unit_root(package_root, tmp_path_factory):
    """The package's files plus the host's targets, which the unit's default
    dependencies name; systemd-analyze --root= finds nothing else."""
    root = tmp_path_factory.mktemp("unit-root")
    shutil.copytree(package_root, root, dirs_exist_ok=True, symlinks=True)
    for target in pathlib.Path("/lib/systemd/system").glob("*.target"):
        shutil.copy(target, root / "lib/systemd/system")
    # The shell that ExecReload= runs, which every system has.
    (root / "bin").mkdir(exist_ok=True)
    shutil.copy(os.path.realpath("/bin/sh"), root / "bin/sh")
    return root


@pytest.mark.parametrize("unit", UNITS)
def test_unit_settings(package_root, unit):
    lines = (package_root / "lib/systemd/system" / unit).read_text().splitlines()
    for line in REQUIRED + [f"ExecStart=/usr/bin/liftpass start -config {UNITS[unit]}"]:
        assert line in lines
    watchdog = [l for l in lines if l.startswith("WatchdogSec=")]
    assert len(watchdog) == 1 and int(watchdog[0].removeprefix("WatchdogSec=").removesuffix("s")) > 0
    limit = [l for l in lines if l.startswith("LimitNOFILE=")]
    assert len(limit) == 1 and int(limit[0].split("=")[1]) >= 65536


@pytest.mark.parametrize("unit", ["liftpass.service", "liftpass@site-a.service"])
def test_verify_is_clean(unit_root, unit):
    # MANPATH lets the man:liftpass(1) documentation link resolve to the packaged page.
    result = subprocess.run(["systemd-analyze", "verify", f"--root={unit_root}", unit],
                            capture_output=True, text=True,
                            env={**os.environ, "MANPATH": str(unit_root / "usr/share/man")})
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_socket_units(package_root, unit_root):
    """The main port held by systemd and passed in by name; the template's instances take
    their address from a drop-in, without which the instance's socket does not load."""
    units = package_root / "lib/systemd/system"
    main = (units / "liftpass.socket").read_text().splitlines()
    config = json.loads((package_root / "etc/liftpass/config.json").read_text())
    assert f"ListenStream={config['listen_addr']}" in main
    assert config["shutdown_grace_seconds"] == 30
    template = (units / "liftpass@.socket").read_text().splitlines()
    assert not [l for l in template if l.startswith("ListenStream=")]
    for lines in (main, template):
        assert "FileDescriptorName=main" in lines and "WantedBy=sockets.target" in lines

    def verify(unit):
        return subprocess.run(["systemd-analyze", "verify", f"--root={unit_root}", unit],
                              capture_output=True, text=True,
                              env={**os.environ, "MANPATH": str(unit_root / "usr/share/man")})

    result = verify("liftpass.socket")
    assert (result.returncode, result.stdout + result.stderr) == (0, "")
    assert "no Listen" in (lambda r: r.stdout + r.stderr)(verify("liftpass@site-b.socket"))
    dropin = unit_root / "etc/systemd/system/liftpass@site-b.socket.d"
    dropin.mkdir(parents=True)
    (dropin / "listen.conf").write_text("[Socket]\nListenStream=127.0.0.1:7001\n")
    try:
        result = verify("liftpass@site-b.socket")
        assert (result.returncode, result.stdout + result.stderr) == (0, "")
    finally:
        shutil.rmtree(dropin)


@pytest.mark.parametrize("unit", UNITS)
def test_security_exposure_within_threshold(unit_root, unit):
    unit = str(unit_root / "lib/systemd/system" / unit)
    # --threshold takes the exposure times ten.
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                             f"--threshold={int(MAX_EXPOSURE * 10)}", unit],
                            capture_output=True, text=True)
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
    assert match, result.stdout + result.stderr
    print("exposure", match.group(1))
    assert float(match.group(1)) <= MAX_EXPOSURE
    assert result.returncode == 0, result.stdout + result.stderr
