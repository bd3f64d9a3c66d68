"""Fixtures for the package checks: the .deb built from the current build, and its files.

- deb: the path of the package that CPack builds from the build directory named by
  LIFTPASS_BUILD_DIR (into a scratch directory, so a package made by scripts/package
  is left alone).
- package_root: a scratch directory holding the package's files (dpkg-deb -x).
"""

import pytest

from checked_run import run
from support.debian_package import build_deb


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    return build_deb(tmp_path_factory.mktemp("deb"))


@pytest.fixture(scope="session")
def package_root(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(deb), str(root))
    return root
