"""The maintainer scripts, run for real in a private mount namespace.

Copies of /etc, /var/log, /var/lib/systemd and the unit directory (with the
package's unit added, as dpkg would unpack it) are mounted over the originals inside
the namespace, so the account the scripts create and the files they touch stay in
scratch directories; the machine itself is not changed.
"""

import os
import shutil
import signal
import subprocess

import pytest

from checked_run import run

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mount namespaces need root")

STATE = "deb-systemd-helper-enabled"


class Sandbox:
    """A process holding a private mount namespace with scratch copies mounted."""

    def __init__(self, base, unit):
        self.base = base
        self.etc = base / "etc"
        self.log = base / "log"
        self.systemd = base / "systemd"
        shutil.copytree("/etc", self.etc, symlinks=True)
        self.log.mkdir()
        (self.systemd / STATE).mkdir(parents=True)
        (base / "run-systemd").mkdir()
        units = base / "units"
        shutil.copytree("/lib/systemd/system", units, symlinks=True)
        shutil.copy(unit, units)
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                        "sleep", "600"])
        # No systemd runs in the namespace, whatever the host runs.
        for source, target in [(self.etc, "/etc"), (self.log, "/var/log"),
                               (self.systemd, "/var/lib/systemd"), (units, "/lib/systemd/system"),
                               (base / "run-systemd", "/run/systemd")]:
            if os.path.isdir(target):
                self.run("mount", "--bind", str(source), target)

    def run(self, *args):
        return run("nsenter", "-t", str(self.holder.pid), "-m", "--", *args)

    def script(self, path, *args):
        """Runs a maintainer script with the environment dpkg gives it."""
        return self.run("env", "DPKG_MAINTSCRIPT_PACKAGE=liftpass",
                        f"DPKG_MAINTSCRIPT_NAME={path.name}", str(path), *args)

    def close(self):
        self.holder.send_signal(signal.SIGKILL)
        self.holder.wait()

    def account(self, file, name):
        """The fields of `name`'s line in etc/passwd or etc/group, or None."""
        lines = [l.split(":") for l in (self.etc / file).read_text().splitlines()]
        found = [l for l in lines if l[0] == name]
        assert len(found) <= 1
        return found[0] if found else None


@pytest.fixture
def sandbox(tmp_path, package_root):
    box = Sandbox(tmp_path, package_root / "lib/systemd/system/liftpass.service")
    yield box
    box.close()


def test_install_upgrade_remove_purge(sandbox, deb, package_root):
    control = sandbox.base / "control"
    run("dpkg-deb", "-e", str(deb), str(control))
    postinst, prerm, postrm = (control / s for s in ("postinst", "prerm", "postrm"))
    conffile = sandbox.etc / "liftpass/config.json"

    def unpack_conffile():
        # As dpkg leaves it before postinst runs.
        conffile.parent.mkdir(exist_ok=True)
        shutil.copy(package_root / "etc/liftpass/config.json", conffile)
        os.chown(conffile, 0, 0)
        os.chmod(conffile, 0o640)

    unpack_conffile()
    sandbox.script(postinst, "configure", "")
    user = sandbox.account("passwd", "liftpass")
    group = sandbox.account("group", "liftpass")
    assert user and group
    assert int(user[2]) < 1000 and user[3] == group[2]
    assert user[5:] == ["/nonexistent", "/usr/sbin/nologin"]
    assert not os.path.exists("/nonexistent")
    stat = conffile.stat()
    assert (stat.st_gid, stat.st_mode & 0o777) == (int(group[2]), 0o640)
    # A purge removes the links "systemctl enable" would make; they are recorded now.
    assert (sandbox.systemd / STATE / "liftpass.service.dsh-also").exists()

    # An upgrade unpacks the conffile again and configures once more.
    unpack_conffile()
    sandbox.script(postinst, "configure", "1.0.0")
    assert sandbox.account("passwd", "liftpass") == user
    assert conffile.stat().st_gid == int(group[2])

    logs = sandbox.log / "liftpass"
    logs.mkdir()
    (logs / "liftpass.log").write_text("a line\n")
    sandbox.script(prerm, "remove")
    sandbox.script(postrm, "remove")
    assert (logs / "liftpass.log").exists()

    sandbox.script(postrm, "purge")
    assert not logs.exists()
    assert not (sandbox.systemd / STATE / "liftpass.service.dsh-also").exists()
    # The account stays, so files it still owns elsewhere keep a known owner.
    assert sandbox.account("passwd", "liftpass") == user
