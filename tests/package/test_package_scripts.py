"""The maintainer scripts, run for real in a private mount namespace.

Copies of /etc, /var/log, /var/lib/systemd and the unit directory (with the
package's unit added, as dpkg would unpack it) are mounted over the originals inside
the namespace, so the account the scripts create and the files they touch stay in
scratch directories; the machine itself is not changed.
"""

import os
import shutil

import pytest

from checked_run import run

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mount namespaces need root")

STATE = "deb-systemd-helper-enabled"
MARKER = ".liftpass-sandbox"


class Sandbox:
    """Scratch copies of the directories the scripts change, and a way to run a command
    with them mounted over the originals in a mount namespace of its own."""

    def __init__(self, base, unit_files):
        self.base = base
        self.etc = base / "etc"
        self.log = base / "log"
        self.systemd = base / "systemd"
        shutil.copytree("/etc", self.etc, symlinks=True)
        (self.etc / MARKER).touch()
        self.log.mkdir()
        (self.systemd / STATE).mkdir(parents=True)
        units = base / "units"
        shutil.copytree("/lib/systemd/system", units, symlinks=True)
        for unit in unit_files:
            shutil.copy(unit, units)
        # An empty /run/systemd: no systemd runs in the namespace, whatever the host runs.
        (base / "run-systemd").mkdir()
        self.mounts = [(self.etc, "/etc"), (self.log, "/var/log"),
                       (self.systemd, "/var/lib/systemd"), (units, "/lib/systemd/system"),
                       (base / "run-systemd", "/run/systemd")]

    def run(self, *args):
        """Runs `args` in a new mount namespace. unshare(1) enters the namespace before
        it starts the shell, so the mounts never reach the machine's own namespace."""
        mounts = "".join(f'mount --bind "{source}" "{target}"\n'
                         for source, target in self.mounts if os.path.isdir(target))
        script = f'set -e\n{mounts}test -e /etc/{MARKER}\nexec "$@"\n'
        return run("unshare", "--mount", "--propagation", "private", "--",
                   "sh", "-c", script, "sandbox", *args)

    def script(self, path, *args):
        """Runs a maintainer script with the environment dpkg gives it."""
        return self.run("env", "DPKG_MAINTSCRIPT_PACKAGE=liftpass",
                        f"DPKG_MAINTSCRIPT_NAME={path.name}", str(path), *args)

    def account(self, file, name):
        """The fields of `name`'s line in etc/passwd or etc/group, or None."""
        lines = [l.split(":") for l in (self.etc / file).read_text().splitlines()]
        found = [l for l in lines if l[0] == name]
        assert len(found) <= 1
        return found[0] if found else None


@pytest.fixture
def sandbox(tmp_path, package_root):
    box = Sandbox(tmp_path, [package_root / "lib/systemd/system" / unit
                             for unit in ("liftpass.service", "liftpass.socket")])
    yield box
    # Nothing reached the machine itself.
    assert not os.path.exists(f"/etc/{MARKER}")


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
    assert (sandbox.systemd / STATE / "liftpass.socket.dsh-also").exists()

    # An upgrade unpacks the conffile again and configures once more.
    unpack_conffile()
    sandbox.script(postinst, "configure", "1.0.0")
    assert sandbox.account("passwd", "liftpass") == user
    assert conffile.stat().st_gid == int(group[2])

    logs = sandbox.log / "liftpass"
    logs.mkdir()
    (logs / "liftpass.log").write_text("a line\n")
    # What an operator adds as docs/deployment.md says: an instance of the template, enabled, and
    # a password file.
    (conffile.parent / "site-a.json").write_text("{}")
    (conffile.parent / "pgpass").write_text("*:*:*:liftpass:secret\n")
    wants = sandbox.etc / "systemd/system/multi-user.target.wants"
    wants.mkdir(parents=True, exist_ok=True)
    (wants / "liftpass@site-a.service").symlink_to("/lib/systemd/system/liftpass@.service")
    socket_wants = sandbox.etc / "systemd/system/sockets.target.wants"
    socket_wants.mkdir(parents=True, exist_ok=True)
    (socket_wants / "liftpass@site-a.socket").symlink_to("/lib/systemd/system/liftpass@.socket")
    sandbox.script(prerm, "remove")
    sandbox.script(postrm, "remove")
    assert (logs / "liftpass.log").exists()
    assert (conffile.parent / "pgpass").exists()

    # dpkg removes the conffile itself before postrm purge.
    conffile.unlink()
    sandbox.script(postrm, "purge")
    assert not logs.exists()
    assert not conffile.parent.exists()
    assert not (wants / "liftpass@site-a.service").is_symlink()
    assert not (socket_wants / "liftpass@site-a.socket").is_symlink()
    assert not (sandbox.systemd / STATE / "liftpass.service.dsh-also").exists()
    assert not (sandbox.systemd / STATE / "liftpass.socket.dsh-also").exists()
    # The account stays, so files it still owns elsewhere keep a known owner.
    assert sandbox.account("passwd", "liftpass") == user
