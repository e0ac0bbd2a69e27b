"""script/verify tells a release that is not what its sources make: a file
that does not match SHA256SUMS, and a file changed with its checksum, which
the rebuild from the source archive does not give again. (That it finds
the tested release reproduced is the reproducible_build suite's first
check.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import CHECKSUMS, DEBS, RELEASE_DIR, RELEASE_FILES

VERIFY = os.path.join(os.environ["SOURCE_DIR"], "script", "verify")


def verify(directory):
    return subprocess.run([VERIFY, directory], capture_output=True, text=True, check=False)


class VerifyTest(unittest.TestCase):
    def setUp(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        self.release = os.path.join(top, "release")
        shutil.copytree(RELEASE_DIR, self.release)
        self.changed = os.path.basename(DEBS["armhf"])
        with open(os.path.join(self.release, self.changed), "r+b") as f:
            f.seek(-1, os.SEEK_END)
            last = f.read(1)
            f.seek(-1, os.SEEK_END)
            f.write(bytes([last[0] ^ 1]))

    def test_a_file_that_does_not_match_its_checksum_is_refused(self):
        result = verify(self.release)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn(f"{self.changed}: FAILED", result.stderr)
        self.assertIn("do not match its SHA256SUMS", result.stderr)

    def test_a_file_the_sources_do_not_make_differs(self):
        subprocess.run(f"sha256sum {' '.join(n for n in RELEASE_FILES if n != 'SHA256SUMS')} >SHA256SUMS",
                       shell=True, cwd=self.release, check=True)
        result = verify(self.release)
        self.assertEqual(result.returncode, 1, result.stderr[-5000:])
        expected = [f"{name}: {'differs' if name in (self.changed, os.path.basename(CHECKSUMS)) else 'reproduced'}"
                    for name in RELEASE_FILES if name != os.path.basename(CHECKSUMS)]
        self.assertEqual(result.stdout.splitlines(), expected + ["SHA256SUMS: differs"])
        # diffoscope's account of how it differs.
        self.assertIn(f"--- {os.path.join(self.release, self.changed)}\n", result.stderr)


if __name__ == "__main__":
    harness.main()
