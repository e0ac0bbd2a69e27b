"""The source archive holds the files that MANIFEST lists and nothing else:
in a git checkout MANIFEST must list exactly what git tracks, so that no
stray, ignored or editor's file reaches the release, and in a tree without
git (one unpacked from the archive) it alone decides. The release's own
archive is checked here; release/make.py makes the others from small trees."""

import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness
from harness import IGNORED_FILES, SOURCE_ARCHIVE, STRAY_FILES

SOURCE_DIR = os.environ["SOURCE_DIR"]
RELEASE_PY = os.path.join(SOURCE_DIR, "release", "make.py")
TOP = os.path.basename(SOURCE_ARCHIVE).removesuffix(".tar.gz")


def archive_files(path):
    with tarfile.open(path) as archive:
        return {member.name.split("/", 1)[1]: archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


def write(top, name, text=""):
    os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
    with open(os.path.join(top, name), "w", encoding="utf-8") as f:
        f.write(text)


def git(top, *args):
    subprocess.run(["git", "-C", top, "-c", "user.name=Test", "-c", "user.email=test@example.org", *args],
                   check=True, capture_output=True)


class ReleaseArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tarfile.open(SOURCE_ARCHIVE) as archive:
            cls.members = archive.getmembers()
        with open(os.path.join(SOURCE_DIR, "MANIFEST"), encoding="utf-8") as f:
            cls.listed = f.read().splitlines()

    def test_holds_exactly_the_manifest_s_files_and_their_directories_under_one_top_directory(self):
        # Every directory that holds a listed file, however deep, and the top.
        directories = sorted({"/".join([TOP, *name.split("/")[:depth]])
                              for name in self.listed for depth in range(name.count("/") + 1)})
        self.assertEqual([m.name for m in self.members],
                         sorted([*directories, *(f"{TOP}/{name}" for name in self.listed)]))
        self.assertEqual(sorted(m.name for m in self.members if m.isdir()), directories)
        self.assertIn("helloworld.cpp", self.listed)

    def test_entries_are_owned_by_root_with_a_release_s_modes(self):
        self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in self.members}, {(0, 0, "root", "root")})
        executables = {m.name.split("/", 1)[1] for m in self.members if m.isfile() and m.mode == 0o755}
        self.assertIn("script/test", executables)
        self.assertNotIn("helloworld.cpp", executables)
        self.assertLessEqual({m.mode for m in self.members if m.isfile()}, {0o644, 0o755})
        self.assertEqual({m.mode for m in self.members if m.isdir()}, {0o755})


class SmallTreeTest(unittest.TestCase):
    """release/make.py --source-archive on a small tree of three files."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.tree = os.path.join(self.top, "tree")
        for name in ("helloworld.cpp", "script/test"):
            write(self.tree, name, f"{name}\n")
        write(self.tree, ".gitignore", "build/\n__pycache__/\n")
        write(self.tree, "MANIFEST", ".gitignore\nMANIFEST\nhelloworld.cpp\nscript/test\n")
        self.output = os.path.join(self.top, "helloworld-0-source.tar.gz")

    def archive(self):
        return subprocess.run([harness.sys.executable, RELEASE_PY, "--source-archive", self.tree, self.output],
                              capture_output=True, text=True, check=False,
                              env={**os.environ, "SOURCE_DATE_EPOCH": "1798113600"})

    def assert_archive_holds_the_manifest_s_files(self):
        result = self.archive()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(sorted(archive_files(self.output)),
                         [".gitignore", "MANIFEST", "helloworld.cpp", "script/test"])

    def assert_refused(self, *messages):
        result = self.archive()
        self.assertEqual(result.returncode, 1)
        for message in messages:
            self.assertIn(message, result.stderr)

    def commit_all(self):
        git(self.tree, "init", "-q")
        git(self.tree, "add", "-A")
        git(self.tree, "commit", "-q", "-m", "first")

    def add_stray_and_ignored_files(self):
        for name in STRAY_FILES + IGNORED_FILES:
            write(self.tree, name, "must not ship\n")

    def test_without_git_stray_and_ignored_files_are_left_out(self):
        self.add_stray_and_ignored_files()
        self.assert_archive_holds_the_manifest_s_files()

    def test_with_git_stray_and_ignored_files_are_left_out(self):
        self.commit_all()
        self.add_stray_and_ignored_files()
        self.assert_archive_holds_the_manifest_s_files()

    def test_a_modified_file_ships_as_it_stands(self):
        self.commit_all()
        write(self.tree, "helloworld.cpp", "changed since the commit\n")
        self.assert_archive_holds_the_manifest_s_files()
        self.assertEqual(archive_files(self.output)["helloworld.cpp"], b"changed since the commit\n")

    def test_with_git_a_tracked_file_the_manifest_lacks_is_refused(self):
        write(self.tree, "notes.txt", "tracked by mistake\n")
        git(self.tree, "init", "-q")
        git(self.tree, "add", "-A")
        self.assert_refused("tracked, not in MANIFEST: notes.txt")

    def test_with_git_a_listed_file_git_does_not_track_is_refused(self):
        git(self.tree, "init", "-q")
        git(self.tree, "add", ".gitignore", "MANIFEST", "helloworld.cpp")
        self.assert_refused("in MANIFEST, not tracked: script/test")

    def test_a_listed_file_that_is_missing_is_refused(self):
        os.remove(os.path.join(self.tree, "script/test"))
        self.assert_refused("MANIFEST lists files that are not there: script/test")

    def test_a_failing_git_is_named_with_its_own_message(self):
        with open(os.path.join(self.tree, ".git"), "w", encoding="utf-8") as f:
            f.write("gitdir: /no/such/repository\n")
        self.assert_refused(f"git -C {self.tree} ls-files -z failed (status 128):\nfatal: not a git repository")

    def test_an_unsorted_manifest_is_refused(self):
        write(self.tree, "MANIFEST", "helloworld.cpp\n.gitignore\nMANIFEST\nscript/test\n")
        self.assert_refused("MANIFEST must list each file once")


if __name__ == "__main__":
    harness.main()
