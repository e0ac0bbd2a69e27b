"""The banner on standard output, its 27 bytes and nothing else, whatever
the command line, environment and standard streams, and an exit status
that tells whether it got there: status 1 and no message when the banner
is lost (standard output closed, full, a hung-up terminal), and SIGPIPE
for a pipe without a reader."""

import os
import signal
import unittest

import harness
from harness import BANNER, UNREAD_INPUT, run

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

    def test_two_runs_in_a_row_write_the_banner_each(self):
        self.assertEqual([run()[:3] for _ in range(2)], [(BANNER, b"", 0)] * 2)

    def test_lost_banner_ends_with_status_1_and_no_message(self):
        for stdout in ("closed", "full", "hung-up terminal"):
            with self.subTest(stdout=stdout):
                _, err, status, _ = run(stdout=stdout)
                self.assertEqual(err, b"")
                self.assertEqual(status, 1)

    def test_pipe_without_reader_ends_the_process_by_sigpipe(self):
        _, err, status, _ = run(stdout="broken pipe")
        self.assertEqual(err, b"")
        self.assertEqual(status, -signal.SIGPIPE)


if __name__ == "__main__":
    harness.main()
