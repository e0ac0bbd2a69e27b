"""The commands' exit statuses where the release's making fails: a missing
source archive is named as missing (status 1, not the usage's 2), and
script/package fails with status 1, saying which step failed, whatever
that step's status."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import IN_DEBIAN, RELEASE_SYSTEM, SOURCE_DIR

SCRIPT_DIR = os.path.join(SOURCE_DIR, "script")


def check_ids():
    """Why no release system can be made or used here, or None."""
    why = subprocess.run([IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
    return why.stderr.strip() if why.returncode != 0 else None


def release_build(archive, output, **options):
    return subprocess.run([IN_DEBIAN, "--release-build", RELEASE_SYSTEM, archive, output], capture_output=True,
                          text=True, check=False, timeout=600, **options)


class MissingArchiveTest(unittest.TestCase):
    def test_a_missing_source_archive_is_named_as_missing(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        result = release_build("/no/such/archive", os.path.join(top, "output"))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "in-debian: the source archive /no/such/archive is missing\n"))
        self.assertEqual(os.listdir(top), [])



# What the package preset does, in a tree of CMake's files alone, with the
# step that fails: the configure step, the build, or the tests.
FAKE_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(helloworld NONE)
set(OLD_KERNEL_IMAGE ${CMAKE_SOURCE_DIR}/CMakeLists.txt CACHE FILEPATH "")
enable_testing()
"""
FAILING_STEPS = {
    "the configure step": ('message(FATAL_ERROR "a configure step that fails")\n',
                           "package: CMake could not configure the package preset (its errors are above)"),
    "the build": ("add_custom_target(release COMMAND false)\n", "package: the build failed (its errors are above)"),
    "the tests": ("add_custom_target(release)\nadd_test(NAME failing COMMAND false)\n",
                  "package: tests of the release failed (CTest's report is above): it is not signed, and its paths"
                  " are not printed"),
}


class PackageStatusTest(unittest.TestCase):
    def test_package_fails_with_1_and_names_the_step_that_failed(self):
        if check_ids():
            self.skipTest(f"script/package refuses first here: {check_ids()}")
        for step, (text, message) in FAILING_STEPS.items():
            with self.subTest(step):
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                shutil.copytree(SCRIPT_DIR, os.path.join(top, "script"))
                shutil.copytree(os.path.join(SOURCE_DIR, "cmake"), os.path.join(top, "cmake"))
                shutil.copy(os.path.join(SOURCE_DIR, "CMakePresets.json"), top)
                with open(os.path.join(top, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                    f.write(FAKE_PROJECT + text)
                result = subprocess.run([os.path.join(top, "script", "package")], capture_output=True, text=True,
                                        check=False, timeout=300)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr[-5000:])
                self.assertEqual(result.stderr.splitlines()[-1], message)


if __name__ == "__main__":
    harness.main()
