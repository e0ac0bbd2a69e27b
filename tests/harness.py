"""Runs the built banner program as a user would, under the emulator when
the host needs one. CTest hands over the executable and the emulator in
HELLOWORLD and EMULATOR."""

import os
import shlex

BANNER = b"Pellandrivos - Mar 21 2014\n"
EXECUTABLE = os.environ["HELLOWORLD"]
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))


def command(*args, emulator_options=()):
    """The command line that starts the program with the given arguments."""
    if EMULATOR:
        return [*EMULATOR, *emulator_options, EXECUTABLE, *args]
    return [EXECUTABLE, *args]
