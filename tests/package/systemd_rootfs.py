"""A minimal Debian 12 root file system that boots systemd, built once and kept.

mmdebstrap (variant minbase) builds it from the machine's own apt sources for bookworm,
with systemd as init, PostgreSQL 15, curl, logrotate and the package's dependencies, so
that the package installs inside with no network. The result is a .tar.zst under the build
tree, named by a digest of what went into it: a later run with the same package list and
sources reuses it, a changed list builds a new one and the old is removed.
"""

import fcntl
import hashlib
import pathlib
import re

from checked_run import run

SUITE = "bookworm"
# What the test needs inside besides the package's own dependencies: systemd as PID 1,
# the bus systemctl talks over, a database, a client to query the service and the
# rotation the package ships rules for.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "postgresql-15", "curl", "logrotate"]
# Changing how the file system is built changes the digest, so a stale cache is not used.
BUILD_ARGS = ["--variant=minbase"]


def deb_dependencies(deb):
    """The package names a .deb depends on (first of each alternative, no versions)."""
    depends = run("dpkg-deb", "-f", str(deb), "Depends").stdout.strip()
    names = []
    for clause in filter(None, (c.strip() for c in depends.split(","))):
        names.append(re.split(r"[\s(:|]", clause.split("|")[0].strip(), maxsplit=1)[0])
    return names


def apt_sources():
    """The machine's configured Debian sources for the suite, as one-line entries."""
    lines = run("apt-get", "indextargets", "--format",
                "deb $(REPO_URI) $(RELEASE) $(COMPONENT)", "Identifier: Packages").stdout
    wanted = {SUITE, SUITE + "-updates", SUITE + "-security"}
    entries = sorted({l for l in lines.splitlines()
                      if len(l.split()) == 4 and l.split()[2] in wanted})
    assert entries, f"no apt source for {SUITE} is configured on this machine"
    return entries


def cached_rootfs(cache_dir, packages):
    """The path of the root file system tarball for `packages`, built if it is not there."""
    cache_dir = pathlib.Path(cache_dir)
    cache_dir.mkdir(parents=True, exist_ok=True)
    packages = sorted(set(BASE_PACKAGES) | set(packages))
    sources = apt_sources()
    digest = hashlib.sha256("\n".join(BUILD_ARGS + packages + sources).encode()).hexdigest()[:16]
    tarball = cache_dir / f"debian-{SUITE}-{digest}.tar.zst"
    # Two test runs on one build tree build it once.
    with open(cache_dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not tarball.exists():
            for stale in [*cache_dir.glob("debian-*.tar.zst"), *cache_dir.glob("building-*")]:
                stale.unlink()
            sources_file = cache_dir / "sources.list"
            sources_file.write_text("\n".join(sources) + "\n")
            # Under another name until complete (the suffix chooses the compression), so
            # an interrupted build leaves nothing that looks usable.
            building = cache_dir / f"building-{digest}.tar.zst"
            run("mmdebstrap", "--quiet", *BUILD_ARGS, "--include=" + ",".join(packages),
                SUITE, str(building), str(sources_file))
            building.rename(tarball)
    return tarball
