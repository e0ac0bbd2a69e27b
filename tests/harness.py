"""Runs the built banner program as a user would, under the emulator when
the host needs one. CTest hands over the executable and the emulator in
HELLOWORLD and EMULATOR."""

import contextlib
import os
import pty
import shlex
import subprocess
import tempfile
import tty

BANNER = b"Pellandrivos - Mar 21 2014\n"
EXECUTABLE = os.environ["HELLOWORLD"]
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))


def command(*args, emulator_options=()):
    """The command line that starts the program with the given arguments."""
    if EMULATOR:
        return [*EMULATOR, *emulator_options, EXECUTABLE, *args]
    return [EXECUTABLE, *args]


UNREAD_INPUT = b"input the program must leave alone\n"


def _close_stdin():
    os.close(0)


def _close_stdout():
    os.close(1)


def _read_terminal(master):
    """Everything written to a pseudo-terminal whose other end is closed."""
    data = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: no writer left
            return data
        if not chunk:
            return data
        data += chunk


def run(args=(), env=None, stdin="empty", stdout="pipe", emulator_options=()):
    """Runs the program with the standard streams of the named kinds and
    returns its standard output, standard error, exit status and whatever
    it left unread on a standard input pipe. The emulator options are
    for the emulator, when there is one."""
    with contextlib.ExitStack() as stack:
        options = {
            "args": command(*args, emulator_options=emulator_options),
            "env": env,
            "stderr": subprocess.PIPE,
        }
        preexec = []

        if stdin == "closed":
            preexec.append(_close_stdin)
        elif stdin == "empty":
            options["stdin"] = subprocess.DEVNULL
        elif stdin == "terminal":
            master, slave = pty.openpty()
            stack.callback(os.close, master)
            stack.callback(os.close, slave)
            options["stdin"] = slave
        elif stdin == "pipe":
            reader, writer = os.pipe()
            stack.callback(os.close, reader)
            os.write(writer, UNREAD_INPUT)
            os.close(writer)
            os.set_blocking(reader, False)
            options["stdin"] = reader
        else:
            raise ValueError(stdin)

        if stdout == "pipe":
            options["stdout"] = subprocess.PIPE
        elif stdout == "file":
            output_file = stack.enter_context(tempfile.TemporaryFile())
            options["stdout"] = output_file
        elif stdout == "terminal":
            out_master, out_slave = pty.openpty()
            stack.callback(os.close, out_master)
            tty.setraw(out_slave)  # no line-feed translation
            options["stdout"] = out_slave
        elif stdout == "closed":
            preexec.append(_close_stdout)
        elif stdout == "full":
            options["stdout"] = stack.enter_context(open("/dev/full", "wb"))
        elif stdout == "broken pipe":
            reader, writer = os.pipe()
            os.close(reader)
            stack.callback(os.close, writer)
            options["stdout"] = writer
        else:
            raise ValueError(stdout)

        if preexec:
            options["preexec_fn"] = lambda: [step() for step in preexec]

        result = subprocess.run(**options, timeout=60, check=False)

        out = result.stdout
        if stdout == "file":
            output_file.seek(0)
            out = output_file.read()
        elif stdout == "terminal":
            os.close(out_slave)
            out = _read_terminal(out_master)

        unread = None
        if stdin == "pipe":
            try:
                unread = os.read(options["stdin"], 4096)
            except BlockingIOError:
                unread = b""
        return out, result.stderr, result.returncode, unread
