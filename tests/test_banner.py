"""The banner on standard output, whatever the command line, environment
and standard streams, and an exit status that tells whether it got there."""

import contextlib
import os
import pty
import signal
import subprocess
import tempfile
import tty
import unittest

from harness import BANNER, command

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


def run(args=(), env=None, stdin="empty", stdout="pipe"):
    """Runs the program with the standard streams of the named kinds and
    returns its standard output, standard error, exit status and whatever
    it left unread on a standard input pipe."""
    with contextlib.ExitStack() as stack:
        options = {"args": command(*args), "env": env, "stderr": subprocess.PIPE}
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


BUSY_ENVIRONMENT = {
    **os.environ,
    "LANG": "tr_TR.UTF-8",
    "LC_ALL": "C.UTF-8",
    "TZ": "Pacific/Kiritimati",
    "POSIXLY_CORRECT": "1",
    "COLUMNS": "3",
    "TERM": "dumb",
    **{f"VARIABLE_{i}": "x" * 100 for i in range(1000)},
}

SETTINGS = {
    "no arguments": {},
    "one argument": {"args": ["hello"]},
    "thousands of arguments": {"args": [f"argument{i}" for i in range(5000)]},
    "empty arguments": {"args": ["", "", ""]},
    "option-like arguments": {"args": ["--help", "-h", "--version", "-", "--", "%s%n%s"]},
    "empty environment": {"env": {}},
    "busy environment": {"env": BUSY_ENVIRONMENT},
    "standard input closed": {"stdin": "closed"},
    "standard input empty": {"stdin": "empty"},
    "standard input a terminal": {"stdin": "terminal"},
    "standard input a pipe with data": {"stdin": "pipe"},
    "standard output a file": {"stdout": "file"},
    "standard output a pipe": {"stdout": "pipe"},
    "standard output a raw terminal": {"stdout": "terminal"},
}


class BannerTest(unittest.TestCase):
    def test_every_setting_writes_exactly_the_banner(self):
        for name, setting in SETTINGS.items():
            with self.subTest(name):
                out, err, status, unread = run(**setting)
                self.assertEqual(out, BANNER)
                self.assertEqual(err, b"")
                self.assertEqual(status, 0)
                if setting.get("stdin") == "pipe":
                    self.assertEqual(unread, UNREAD_INPUT, "standard input was read")

    def test_two_runs_in_a_row_are_identical(self):
        self.assertEqual(run(), run())

    def test_lost_banner_ends_with_status_1_and_no_message(self):
        for stdout in ("closed", "full"):
            with self.subTest(stdout=stdout):
                out, err, status, _ = run(stdout=stdout)
                self.assertIsNone(out)
                self.assertEqual(err, b"")
                self.assertEqual(status, 1)

    def test_pipe_without_reader_ends_the_process_by_sigpipe(self):
        _, err, status, _ = run(stdout="broken pipe")
        self.assertEqual(err, b"")
        self.assertEqual(status, -signal.SIGPIPE)


if __name__ == "__main__":
    unittest.main()
