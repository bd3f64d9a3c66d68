"""Under a sanitizer build, a report from any process a test started fails that test.

The tests' environment (tests/e2e/CMakeLists.txt) points the sanitizers' log_path into
LIFTPASS_SANITIZER_REPORTS, so reports land in files there whatever the test does with
the program's standard error, and a program that a test ends with SIGKILL after its
fault (the servers are stopped that way) still leaves its report. Without that variable
this plugin does nothing.
"""

import os
import pathlib

import pytest

_FOLDER = os.environ.get("LIFTPASS_SANITIZER_REPORTS")
_seen = set()


def _new_reports():
    folder = pathlib.Path(_FOLDER)
    found = sorted(p for p in folder.iterdir() if p.is_file() and p not in _seen)
    _seen.update(found)
    return found


def _text(reports):
    return "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')}" for p in reports)


def pytest_configure(config):
    if _FOLDER:
        folder = pathlib.Path(_FOLDER)
        folder.mkdir(parents=True, exist_ok=True)
        # Reports of an earlier run of the same tests are not this run's.
        for old in folder.iterdir():
            if old.is_file():
                old.unlink()


@pytest.fixture(autouse=True)
def _no_sanitizer_report():
    yield
    if _FOLDER:
        reports = _new_reports()
        assert not reports, "sanitizer report(s):\n" + _text(reports)


def pytest_sessionfinish(session, exitstatus):
    # Servers that a module's fixture kept running past its last test.
    if _FOLDER:
        reports = _new_reports()
        if reports:
            print("\nsanitizer report(s) after the last test:\n" + _text(reports))
            session.exitstatus = 1
