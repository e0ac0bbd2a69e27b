"""The same sources give the same executable, bit for bit, wherever they
are built: built in two directories of different depth, the executables
from the build tree and from a stripped install have the same SHA-256."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
CMAKE = os.environ["CMAKE"]


def source_files():
    """The files git tracks, and new ones it does not ignore."""
    listing = subprocess.run(
        ["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True, check=True).stdout
    return [path for path in listing.decode().split("\0") if path]


def build_copy(directory):
    """Builds a copy of the sources in the directory; returns the SHA-256 of
    the executable in the build tree and of the installed, stripped one."""
    for path in source_files():
        source = os.path.join(SOURCE_DIR, path)
        if os.path.isfile(source):
            target = os.path.join(directory, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)

    def cmake(*args):
        subprocess.run([CMAKE, *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    cmake("--preset", "armel", "-DBUILD_TESTING=OFF")
    cmake("--build", "--preset", "armel")
    cmake("--install", "build/armel", "--strip", "--prefix", "installed")
    return tuple(sha256(os.path.join(directory, path))
                 for path in ("build/armel/helloworld", "installed/bin/helloworld"))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ReproducibleBuildTest(unittest.TestCase):
    def test_two_build_directories_give_identical_executables(self):
        with tempfile.TemporaryDirectory() as shallow, tempfile.TemporaryDirectory() as deep:
            deep = os.path.join(deep, "a", "much", "deeper", "source", "tree")
            os.makedirs(deep)
            self.assertEqual(build_copy(shallow), build_copy(deep))


if __name__ == "__main__":
    unittest.main()
