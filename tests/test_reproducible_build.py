"""The same sources give the same executable and release, bit for bit,
whoever builds them, where and when: built twice, the second time in a
deeper directory, with another umask, time zone and locale, as another
user (when the tests run as root) and with the clock 400 days ahead, as
Debian's reproducible-builds checks vary them, the executables from the
build tree and from a stripped install, the Debian package, the tarball
and SHA256SUMS each have the same SHA-256."""

import hashlib
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
CMAKE = os.environ["CMAKE"]
CPACK = os.environ["CPACK"]
RELEASE_FILES = (os.environ["DEB_FILE"], os.environ["TARBALL_FILE"], "SHA256SUMS")


def source_files():
    """The files git tracks, and new ones it does not ignore."""
    listing = subprocess.run(
        ["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True, check=True).stdout
    return [path for path in listing.decode().split("\0") if path]


# The second build's surroundings. The locale need not be installed: what
# matters is that a build does not depend on it.
VARIED_ENVIRONMENT = {"TZ": "Pacific/Kiritimati", "LANG": "fr_CH.UTF-8", "LC_ALL": "fr_CH.UTF-8"}
VARIED_UMASK = 0o077
CLOCK_AHEAD = ["faketime", "-f", "+400d"]
DEEPER = os.path.join("a", "much", "deeper", "source", "tree")


def build_copy(top, varied=False):
    """Builds and packages a copy of the sources under the directory top, in
    the varied surroundings if asked; returns the SHA-256 of each file that
    should not depend on who built it, where or when."""
    directory = os.path.join(top, DEEPER) if varied else top
    for path in source_files():
        source = os.path.join(SOURCE_DIR, path)
        if os.path.isfile(source):
            target = os.path.join(directory, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
    prefix, environment = [], dict(os.environ)
    if varied:
        prefix = CLOCK_AHEAD
        environment.update(VARIED_ENVIRONMENT)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for root, directories, files in os.walk(top):
                for name in [root, *(os.path.join(root, entry) for entry in directories + files)]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                      "--clear-groups", *prefix]
            environment["HOME"] = directory

    def run(*command):
        result = subprocess.run([*prefix, *command], cwd=directory, env=environment, check=False,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                preexec_fn=(lambda: os.umask(VARIED_UMASK)) if varied else None)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{result.stderr}")

    run(CMAKE, "--preset", "armel", "-DBUILD_TESTING=OFF")
    run(CMAKE, "--build", "--preset", "armel")
    run(CMAKE, "--install", "build/armel", "--strip", "--prefix", "installed")
    run(CPACK, "--preset", "armel")
    paths = ["build/armel/helloworld", "installed/bin/helloworld",
             *(os.path.join("build/armel", name) for name in RELEASE_FILES)]
    return {path: sha256(os.path.join(directory, path)) for path in paths}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ReproducibleBuildTest(unittest.TestCase):
    def test_builds_by_another_user_elsewhere_and_later_are_identical(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            self.assertEqual(build_copy(first), build_copy(second, varied=True))


if __name__ == "__main__":
    unittest.main()
