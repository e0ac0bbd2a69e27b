"""Runs the banner program as a user would, under the emulator when the host
needs one. CTest hands over the executable as it ships, unpacked from the
Debian package, and the emulator in HELLOWORLD and EMULATOR."""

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


def command(*args, emulator_options=(), executable=EXECUTABLE):
    """The command line that starts the program with the given arguments."""
    if EMULATOR:
        return [*EMULATOR, *emulator_options, executable, *args]
    return [executable, *args]


UNREAD_INPUT = b"input the program must leave alone\n"

# What the Debian package holds, as dpkg-deb -c lists it.
DIRECTORY_MODE, EXECUTABLE_MODE, TEXT_MODE = "drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--"
DEB_FILES = [
    (DIRECTORY_MODE, "./usr/"),
    (DIRECTORY_MODE, "./usr/bin/"),
    (EXECUTABLE_MODE, "./usr/bin/helloworld"),
    (DIRECTORY_MODE, "./usr/share/"),
    (DIRECTORY_MODE, "./usr/share/doc/"),
    (DIRECTORY_MODE, "./usr/share/doc/helloworld/"),
    (TEXT_MODE, "./usr/share/doc/helloworld/changelog.gz"),
    (TEXT_MODE, "./usr/share/doc/helloworld/copyright"),
    (DIRECTORY_MODE, "./usr/share/lintian/"),
    (DIRECTORY_MODE, "./usr/share/lintian/overrides/"),
    (TEXT_MODE, "./usr/share/lintian/overrides/helloworld"),
    (DIRECTORY_MODE, "./usr/share/man/"),
    (DIRECTORY_MODE, "./usr/share/man/man1/"),
    (TEXT_MODE, "./usr/share/man/man1/helloworld.1.gz"),
]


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


def _attach_stdin(kind, stack, options, in_child):
    """Sets up standard input of the kind; returns a function that tells
    what was left unread on a pipe (None for other kinds)."""
    if kind == "closed":
        in_child.append(lambda: os.close(0))
    elif kind == "empty":
        options["stdin"] = subprocess.DEVNULL
    elif kind == "terminal":
        master, slave = pty.openpty()
        stack.callback(os.close, master)
        stack.callback(os.close, slave)
        options["stdin"] = slave
    elif kind == "pipe":
        reader, writer = os.pipe()
        stack.callback(os.close, reader)
        os.write(writer, UNREAD_INPUT)
        os.close(writer)
        options["stdin"] = reader
        return lambda: os.read(reader, 4096)
    else:
        raise ValueError(kind)
    return lambda: None


def _attach_stdout(kind, stack, options, in_child):
    """Sets up standard output of the kind; returns a function that reads
    what the finished program wrote there (None where nothing can be read)."""
    if kind == "pipe":
        options["stdout"] = subprocess.PIPE
        return lambda result: result.stdout
    if kind == "file":
        output = stack.enter_context(tempfile.TemporaryFile())
        options["stdout"] = output

        def read_file(_):
            output.seek(0)
            return output.read()
        return read_file
    if kind == "terminal":
        master, slave = pty.openpty()
        stack.callback(os.close, master)
        tty.setraw(slave)  # no line-feed translation
        options["stdout"] = slave

        def read_terminal(_):
            os.close(slave)
            return _read_terminal(master)
        return read_terminal
    if kind == "hung-up terminal":  # every write fails with EIO
        master, slave = pty.openpty()
        os.close(master)
        stack.callback(os.close, slave)
        options["stdout"] = slave
    elif kind == "closed":
        in_child.append(lambda: os.close(1))
    elif kind == "full":
        options["stdout"] = stack.enter_context(open("/dev/full", "wb"))
    elif kind == "broken pipe":
        reader, writer = os.pipe()
        os.close(reader)
        stack.callback(os.close, writer)
        options["stdout"] = writer
    else:
        raise ValueError(kind)
    return lambda result: None


def run(args=(), env=None, stdin="empty", stdout="pipe", emulator_options=(),
        executable=EXECUTABLE):
    """Runs the program with standard input and output of the named kinds
    and returns its standard output, standard error, exit status and what
    it left unread on a standard input pipe. The emulator options are for
    the emulator, when there is one."""
    with contextlib.ExitStack() as stack:
        options = {"args": command(*args, emulator_options=emulator_options,
                                   executable=executable),
                   "env": env, "stderr": subprocess.PIPE}
        in_child = []
        read_unread = _attach_stdin(stdin, stack, options, in_child)
        read_output = _attach_stdout(stdout, stack, options, in_child)
        if in_child:
            options["preexec_fn"] = lambda: [step() for step in in_child]
        result = subprocess.run(**options, timeout=60, check=False)
        return read_output(result), result.stderr, result.returncode, read_unread()
