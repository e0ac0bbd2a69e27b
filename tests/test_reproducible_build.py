"""The release's source archive gives the release, bit for bit, whoever
builds it, where and when: unpacked and built as the release was, it gives
the same files; built again in a deeper directory, with another umask,
time zone and locale, as another user (when the tests run as root) and
with the clock 400 days ahead, as Debian's reproducible-builds checks vary
them, the executables from the build tree and from a stripped install, the
packages, the source archive, the record of the toolchain and SHA256SUMS
each have the same SHA-256 again. No version control is needed for it."""

import hashlib
import os
import pwd
import subprocess
import tempfile
import unittest

CMAKE = os.environ["CMAKE"]
CPACK = os.environ["CPACK"]
RELEASE_DIR = os.environ["RELEASE_DIR"]
SOURCE_ARCHIVE = os.path.join(RELEASE_DIR, os.environ["SOURCE_ARCHIVE_FILE"])
RELEASE_FILES = (os.environ["DEB_FILE"], os.environ["ARMHF_DEB_FILE"], os.environ["TARBALL_FILE"],
                 os.environ["SOURCE_ARCHIVE_FILE"], os.environ["BUILDINFO_FILE"], "SHA256SUMS")


# The second build's surroundings. The locale need not be installed: what
# matters is that a build does not depend on it.
VARIED_ENVIRONMENT = {"TZ": "Pacific/Kiritimati", "LANG": "fr_CH.UTF-8", "LC_ALL": "fr_CH.UTF-8"}
VARIED_UMASK = 0o077
CLOCK_AHEAD = ["faketime", "-f", "+400d"]
DEEPER = os.path.join("a", "much", "deeper", "source", "tree")


def build_copy(top, varied=False):
    """Unpacks the source archive under the directory top, builds and
    packages it there, in the varied surroundings if asked; returns the
    SHA-256 of each file that should not depend on who built it, where or
    when."""
    directory = os.path.join(top, DEEPER) if varied else top
    os.makedirs(directory, exist_ok=True)
    prefix, environment = [], dict(os.environ)
    if varied:
        prefix = CLOCK_AHEAD
        environment.update(VARIED_ENVIRONMENT)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for root, _, _ in os.walk(top):
                os.chown(root, nobody.pw_uid, nobody.pw_gid)
            prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                      "--clear-groups", *prefix]
            environment["HOME"] = directory

    def run(*command, stdin=None):
        result = subprocess.run([*prefix, *command], cwd=directory, env=environment, check=False, stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                preexec_fn=(lambda: os.umask(VARIED_UMASK)) if varied else None)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{result.stderr}")

    # On standard input: the other user need not be able to read the
    # release's directory.
    with open(SOURCE_ARCHIVE, "rb") as archive:
        run("tar", "-xzf", "-", "--strip-components=1", stdin=archive)
    run(CMAKE, "--preset", "armel", "-DBUILD_TESTING=OFF")
    run(CMAKE, "--build", "--preset", "armel")
    run(CMAKE, "--install", "build/armel", "--strip", "--prefix", "build/installed")
    for preset in ("armel", "armhf", "source"):
        run(CPACK, "--preset", preset)
    paths = ["build/armel/helloworld", "build/installed/bin/helloworld",
             *(os.path.join("build/armel", name) for name in RELEASE_FILES)]
    return {path: sha256(os.path.join(directory, path)) for path in paths}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ReproducibleBuildTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as top:
            cls.first_build = build_copy(top)

    def test_source_archive_builds_the_release(self):
        self.assertEqual({name: self.first_build[os.path.join("build/armel", name)] for name in RELEASE_FILES},
                         {name: sha256(os.path.join(RELEASE_DIR, name)) for name in RELEASE_FILES})

    def test_builds_by_another_user_elsewhere_and_later_are_identical(self):
        with tempfile.TemporaryDirectory() as top:
            self.assertEqual(build_copy(top, varied=True), self.first_build)


if __name__ == "__main__":
    unittest.main()
