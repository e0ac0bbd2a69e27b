"""The commands people type refuse arguments they do not take: a usage line
on standard error and status 2, before any set-up or build (a build here
would take seconds and print to standard error)."""

import os
import subprocess
import unittest

import harness

SCRIPT_DIR = os.path.join(os.environ["SOURCE_DIR"], "script")

# Command and arguments it does not take.
REFUSED = {
    "package": [["--help"], ["now"], ["--signing-key"], ["--key", "file"], ["--signing-key", "a", "b"]],
    "bench": [["--help"], ["run"]],
    "bootstrap": [["--help"], ["--list", "more"]],
    "verify": [[], ["--help"], ["one", "two"]],
    "in-debian": [[], ["trixie"], ["trixie", "make"], ["bogus", "script/test"], ["--release-build", "trixie"],
                  ["--release-build", "trixie", "/no/such/archive", "output"], ["--release-build", "sid", "x", "y"]],
}


class UsageTest(unittest.TestCase):
    def test_unknown_arguments_give_the_usage_and_status_2(self):
        for command, cases in REFUSED.items():
            for arguments in cases:
                with self.subTest(command=command, arguments=arguments):
                    result = subprocess.run([os.path.join(SCRIPT_DIR, command), *arguments],
                                            capture_output=True, text=True, timeout=10, check=False)
                    self.assertEqual((result.returncode, result.stdout), (2, ""))
                    self.assertRegex(result.stderr, rf"^usage: script/{command}\b[^\n]*\n$")


    def test_package_refuses_a_signing_key_it_cannot_read_or_that_would_ship_before_any_work(self):
        for key, message in (("/no/such/key.asc", "cannot read the signing key /no/such/key.asc"),
                             (os.path.join(os.environ["SOURCE_DIR"], "LICENSE"), "is one of the files that MANIFEST lists")):
            with self.subTest(key):
                result = subprocess.run([os.path.join(SCRIPT_DIR, "package"), "--signing-key", key],
                                        capture_output=True, text=True, timeout=10, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


if __name__ == "__main__":
    harness.main()
