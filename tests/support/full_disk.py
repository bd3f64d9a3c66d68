"""A file system made full on purpose, for the tests of what the logs do then."""

import errno
import os


def fill(directory):
    """Takes every free byte of the file system holding `directory`; returns the filler."""
    filler = directory / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for size in (65536, 4096, 512, 64, 8, 1):
            try:
                while True:
                    os.write(fd, b"f" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)
    return filler
