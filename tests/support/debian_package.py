"""The Debian package of the build under test, as CPack makes it, for the package and
container checks.

LIFTPASS_BUILD_DIR names the build directory; LIFTPASS_CPACK the cpack of its CMake."""

import os
import pathlib
import subprocess


def build_deb(out_dir):
    """Builds the .deb into `out_dir` (so that a package made by scripts/package is left
    alone) and returns its path."""
    build_dir = pathlib.Path(os.environ["LIFTPASS_BUILD_DIR"])
    args = [os.environ.get("LIFTPASS_CPACK", "cpack"), "-G", "DEB",
            "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out_dir)]
    result = subprocess.run(args, capture_output=True, text=True)
    assert result.returncode == 0, f"{args} exited {result.returncode}:\n{result.stdout}{result.stderr}"
    debs = list(pathlib.Path(out_dir).glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]
