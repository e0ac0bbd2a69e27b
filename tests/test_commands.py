"""The commands people type refuse arguments they do not take: a usage line
on standard error and status 2, before any set-up or build (a build here
would take seconds and print to standard error). script/package refuses a
signing key that it cannot read or that would ship, before any work, and
makes no release where Linux 2.6.32's image is not there to test it on."""

import fcntl
import os
import shutil
import subprocess
import tempfile
import time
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
                  ["--remove-unused", "now"], ["--check-ids", "now"], ["--release-system"],
                  ["--release-build", "sid", "x", "y"]],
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


class PackageWithoutTheOldestKernelTest(unittest.TestCase):
    """script/package makes no release that was not tested on Linux 2.6.32:
    in a tree without the image beside it, and with one named that is not
    there, it stops before building."""

    def test_package_refuses_without_an_image_of_linux_2_6_32(self):
        ids = subprocess.run([harness.IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
        if ids.returncode != 0:
            self.skipTest(f"script/package refuses first here: {ids.stderr.strip()}")
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        tree = os.path.join(top, "helloworld")
        os.makedirs(tree)
        files = subprocess.run(["tar", "-C", os.environ["SOURCE_DIR"], "-cf", "-",
                                f"--files-from={os.path.join(os.environ['SOURCE_DIR'], 'MANIFEST')}"],
                               capture_output=True, check=True).stdout
        subprocess.run(["tar", "-C", tree, "-xf", "-"], input=files, check=True)
        package = os.path.join(tree, "script", "package")
        for configure, message in (([], "no image of Linux 2.6.32 to test the release on"),
                                   (["-DOLD_KERNEL_IMAGE=/no/such/image"],
                                    "OLD_KERNEL_IMAGE names /no/such/image, which is not there")):
            with self.subTest(message):
                if configure:
                    subprocess.run([os.environ["CMAKE"], "--preset", "package", *configure], cwd=tree,
                                   capture_output=True, check=True)
                result = subprocess.run([package], capture_output=True, text=True, timeout=120, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(tree, "build", "package", "release")))


class CacheTest(unittest.TestCase):
    """The cache's rule, for the systems and the guests alike: what no run
    has used for 30 days goes, but what another run holds locked, what is
    still being made, and the lock files."""

    def test_what_no_run_has_used_for_30_days_is_removed_but_what_is_locked(self):
        cache = os.path.join(tempfile.mkdtemp(), "helloworld")
        self.addCleanup(shutil.rmtree, os.path.dirname(cache))
        os.makedirs(cache)
        old, recent = time.time() - 31 * 86400, time.time() - 29 * 86400
        entries = {  # name: (age, whether it must stay)
            "release-system-trixie-0123456789ab": (old, False),
            "test-system-bookworm-0123456789ab.tar": (old, False),
            "linux-image-rpi-bookworm-armel-0123456789ab": (old, False),
            "userland-sid-arm64-0123456789ab.tar": (old, False),
            "userland-trixie-armhf-0123456789ab.tar": (recent, True),
            "userland-trixie-arm64-0123456789ab.tar": (old, True),  # locked below
            "test-system-trixie-0123456789ab.tar.part": (old, True),
            "release-system-trixie-0123456789ab.lock": (old, True),
        }
        for name, (age, _) in entries.items():
            path = os.path.join(cache, name)
            if name.endswith((".tar", ".part", ".lock")):
                open(path, "w", encoding="ascii").close()
            else:
                os.makedirs(os.path.join(path, "usr"))
            os.utime(path, (age, age))
        with open(os.path.join(cache, "userland-trixie-arm64-0123456789ab.lock"), "w", encoding="ascii") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = subprocess.run([harness.IN_DEBIAN, "--remove-unused"], capture_output=True, text=True,
                                    env={**os.environ, "XDG_CACHE_HOME": os.path.dirname(cache)}, check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(sorted(name for name in os.listdir(cache) if not name.endswith(".lock") or name in entries),
                         sorted(name for name, (_, stays) in entries.items() if stays))


if __name__ == "__main__":
    harness.main()
