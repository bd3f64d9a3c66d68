"""Gives the container checks the shared fixtures of the support package (pg_cluster), the
image of this build and a PostgreSQL image, both made here without a registry."""

import os
import subprocess

import pytest

from container_support import BASE, REPO, limits, podman
from support.debian_package import build_deb

pytest_plugins = ["support.fixtures"]


@pytest.fixture(scope="session")
def base_image():
    """debian:bookworm-slim in podman's storage, made from Debian's mirror (minbase, the
    slim image's package set) the first time and kept for later runs."""
    if podman("image", "exists", BASE, check=False).returncode != 0:
        bootstrap = subprocess.Popen(["mmdebstrap", "--quiet", "--variant=minbase", "bookworm", "-"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        imported = subprocess.run(["podman", "import", "-", BASE], stdin=bootstrap.stdout,
                                  capture_output=True, text=True, timeout=1200)
        bootstrap.stdout.close()
        assert bootstrap.wait(timeout=60) == 0, "mmdebstrap failed"
        assert imported.returncode == 0, imported.stderr
    return BASE


@pytest.fixture(scope="session")
def image(base_image, tmp_path_factory):
    """The image scripts/container builds from this build's package; removed afterwards.
    The package is named relative to the caller's directory, as a user in its folder would."""
    deb = build_deb(tmp_path_factory.mktemp("deb"))
    name = f"localhost/liftpass-test:{os.getpid()}"
    built = subprocess.run([str(REPO / "scripts/container"), "--deb", deb.name, name],
                           cwd=deb.parent, capture_output=True, text=True, timeout=1200)
    assert built.returncode == 0, built.stdout + built.stderr
    # The script prints the image's name last.
    assert built.stdout.splitlines()[-1] == name
    yield name
    podman("rmi", "--force", name, check=False)


@pytest.fixture(scope="session")
def postgres_image(base_image):
    """PostgreSQL 15 from Debian's packages (tests/container/postgres), taking the settings
    of the registries' postgres images; kept for later runs."""
    name = "localhost/liftpass-test-postgres:15"
    podman("build", "--network", "host", *limits(), "-t", name,
           str(REPO / "tests/container/postgres"), timeout=1200)
    return name
