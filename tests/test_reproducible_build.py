"""The same sources give the same executable and release, bit for bit,
wherever and whenever they are built: built in two directories of different
depth, one after the other, the executables from the build tree and from a
stripped install, the Debian package, the tarball and SHA256SUMS each have
the same SHA-256."""

import hashlib
import os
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


def build_copy(directory):
    """Builds and packages a copy of the sources in the directory; returns
    the SHA-256 of each file that should not depend on where it was built."""
    for path in source_files():
        source = os.path.join(SOURCE_DIR, path)
        if os.path.isfile(source):
            target = os.path.join(directory, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)

    def run(*command):
        subprocess.run(command, cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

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
    def test_two_build_directories_give_identical_executables_and_packages(self):
        with tempfile.TemporaryDirectory() as shallow, tempfile.TemporaryDirectory() as deep:
            deep = os.path.join(deep, "a", "much", "deeper", "source", "tree")
            os.makedirs(deep)
            self.assertEqual(build_copy(shallow), build_copy(deep))


if __name__ == "__main__":
    unittest.main()
