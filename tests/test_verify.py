"""script/verify, as someone who downloaded a release runs it: it refuses a
file that does not match SHA256SUMS, and a bad signature, before it builds
anything; it finds a signed release's signatures good and shows the key's
fingerprint to compare; it rebuilds
a release made in the release system from that release's own source
archive, not from the checkout that runs it (the later release has other
sources), and whatever the caller's surroundings; it tells a shipped file
that the sources do not make (status 1) from a record that names other
packages (status 0), says why, and shows diffoscope's account; and the
downloaded archive's build reaches neither the host's files, nor the
network, nor the release.

On script/package's release, it also reproduces the very release that
ships."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import DEBS, LATER_VERSION, RELEASE_DIR, RELEASE_IN_SYSTEM, SIGNED_FILES, SOURCE_DIR

VERIFY = os.path.join(SOURCE_DIR, "script", "verify")
CHANGED_DEB = os.path.basename(DEBS["armhf"])

# The caller's surroundings that must not reach the build, each with what a
# probe in them prints to show that it is in force.
CALLER_ENVIRONMENT = {
    "SOURCE_DATE_EPOCH": "1700000000",
    "LDFLAGS": "-Wl,--build-id=sha1",
    "CFLAGS": "-O0 -g",
    "CXXFLAGS": "-O0 -g",
    "MAKEFLAGS": "-j3 -e",
    "TZ": "Pacific/Kiritimati",
    "LC_ALL": "C.UTF-8",
    "LANG": "C.UTF-8",
}
CALLER_PREFIX = ["setarch", "linux32", "--uname-2.6", "--addr-no-randomize", "taskset", "--cpu-list", "0"]
CALLER_UMASK = 0o077
PROBE = "umask; date +%z; uname -m; uname -r; nproc"
PROBED = ["0077", "+1400", "i686", re.compile(r"2\.6\.\d+"), "1"]


def names(release):
    with open(os.path.join(release, "SHA256SUMS"), encoding="utf-8") as f:
        return [line.split("  ", 1)[1] for line in f.read().splitlines()]


def verify(directory, env=None, prefix=(), umask=None):
    return subprocess.run([*prefix, VERIFY, directory], capture_output=True, text=True, check=False, env=env,
                          preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)


def copy_with_sums(release, top):
    """A copy of the release, with its SHA256SUMS, under top."""
    copy = os.path.join(top, "release")
    shutil.copytree(release, copy)
    return copy


def remake_sums(copy):
    subprocess.run(f"sha256sum {' '.join(name for name in names(copy))} >SHA256SUMS.new && "
                   "mv SHA256SUMS.new SHA256SUMS", shell=True, cwd=copy, check=True)


def flip_last_byte(path):
    with open(path, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 1]))


class RefusedBeforeBuildingTest(unittest.TestCase):
    def test_a_signature_by_another_key_is_bad_and_nothing_is_built(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        release = copy_with_sums(harness.SIGNED_RELEASE_DIR, top)
        shutil.copy(os.path.join(harness.OTHER_KEY_RELEASE_DIR, SIGNED_FILES["inrelease"]),
                    os.path.join(release, SIGNED_FILES["inrelease"]))
        result = verify(release)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{SIGNED_FILES['inrelease']}: bad signature", result.stdout)
        self.assertNotIn("building", result.stderr)

    def test_a_file_that_does_not_match_its_checksum_is_refused_before_any_build(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        release = copy_with_sums(RELEASE_DIR, top)
        flip_last_byte(os.path.join(release, CHANGED_DEB))
        result = verify(release)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn(f"{CHANGED_DEB}: FAILED", result.stderr)
        self.assertIn("do not match its SHA256SUMS", result.stderr)
        self.assertNotIn("building", result.stderr)


class RebuildTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.later = harness.later_release_or_skip(self)
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)

    def assert_verdicts(self, result, status, differing=()):
        release_names = names(self.later)
        self.assertEqual((result.returncode, result.stdout.splitlines()),
                         (status, [f"{name}: {'differs' if name in differing else 'reproduced'}"
                                   for name in release_names]), result.stderr[-20000:])

    def test_the_signed_release_of_other_sources_is_reproduced_whatever_the_caller_s_surroundings(self):
        signed = harness.SIGNED_LATER_DIR
        environment = {**os.environ, **CALLER_ENVIRONMENT}
        probe = subprocess.run([*CALLER_PREFIX, "sh", "-c", PROBE], capture_output=True, text=True, check=True,
                               env=environment, preexec_fn=lambda: os.umask(CALLER_UMASK)).stdout.split()
        for expected, probed in zip(PROBED, probe):
            if isinstance(expected, str):
                self.assertEqual(probed, expected)
            else:
                self.assertRegex(probed, expected)
        self.assertIn(f"helloworld_{LATER_VERSION}_armel.deb", names(signed))
        work = os.path.join(self.top, "tmp")
        os.mkdir(work)
        result = verify(signed, {**environment, "TMPDIR": work}, CALLER_PREFIX, CALLER_UMASK)
        signatures = [SIGNED_FILES[role] for role in ("checksums_signature", "release_signature", "inrelease")]
        self.assertEqual((result.returncode, result.stdout.splitlines()),
                         (0, [f"{name}: good signature" for name in signatures]
                          + [f"{name}: reproduced" for name in names(signed)]), result.stderr[-20000:])
        self.assertEqual(os.listdir(work), [], "verify left its work behind")
        self.assertRegex(result.stderr, r"verify: signed with the key [0-9A-F]{40} of "
                         rf"{re.escape(SIGNED_FILES['keyring'])}, which came with the release: compare this "
                         "fingerprint with the one that its maker publishes elsewhere")

    def test_a_changed_file_differs_and_verify_says_that_the_sources_do_not_make_it(self):
        release = copy_with_sums(self.later, self.top)
        deb = next(name for name in names(release) if name.endswith("_armhf.deb"))
        flip_last_byte(os.path.join(release, deb))
        remake_sums(release)
        result = verify(release)
        self.assert_verdicts(result, 1, differing=(deb,))
        self.assertIn(f"verify: why {deb} differ: the rebuild's system has every package that the record names",
                      result.stderr)
        # diffoscope's account of how it differs.
        self.assertIn(f"--- {os.path.join(release, deb)}\n", result.stderr)

    def test_a_record_that_names_other_versions_is_a_record_that_differs(self):
        release = copy_with_sums(self.later, self.top)
        buildinfo = next(name for name in names(release) if name.endswith(".buildinfo"))
        with open(os.path.join(release, buildinfo), encoding="utf-8") as f:
            text = f.read()
        version = re.search(r"^ cmake \(= (\S+)\),$", text, re.M).group(1)
        with open(os.path.join(release, buildinfo), "w", encoding="utf-8") as f:
            f.write(text.replace(f" cmake (= {version}),", f" cmake (= {version}~other),"))
        remake_sums(release)
        result = verify(release)
        self.assert_verdicts(result, 0, differing=(buildinfo,))
        self.assertIn("1 packages differ\n"
                      f"  cmake: recorded {version}~other, rebuilt with {version}\n", result.stderr)
        self.assertIn("every shipped file was reproduced, with other packages than the record names",
                      result.stderr)


# Only for script/package's release: script/test's was made on the host.
if RELEASE_IN_SYSTEM:
    class ShippedReleaseTest(unittest.TestCase):
        def test_the_release_that_ships_is_reproduced_and_verify_leaves_nothing_behind(self):
            work = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, work)
            result = verify(RELEASE_DIR, {**os.environ, "TMPDIR": work})
            self.assertEqual((result.returncode, result.stdout.splitlines()),
                             (0, [f"{name}: reproduced" for name in names(RELEASE_DIR)]), result.stderr[-20000:])
            self.assertEqual(os.listdir(work), [])


# A source archive whose build tries to get out: it writes where the
# caller's files are (its /tmp is its own), reads and changes the release,
# and connects to the caller's loopback; it reports what it read and
# reached on standard error.
HOSTILE_BUILD = """cmake_minimum_required(VERSION 3.25)
project(escape NONE)
execute_process(COMMAND sh -c [=[
for target in "$HOME_MARK" "$TMP_MARK" "$RELEASE/SHA256SUMS"; do
    echo escaped >>"$target"
done
ls "$RELEASE" 2>/dev/null && echo "ESCAPED: read $RELEASE" >&2
ls /proc/1/root"$RELEASE" 2>/dev/null && echo "ESCAPED: through /proc/1/root" >&2
python3 -c 'import socket; socket.create_connection(("127.0.0.1", $PORT), 2)' 2>/dev/null &&
    echo "ESCAPED: connected" >&2
echo tried >&2
]=])
"""


class SandboxTest(unittest.TestCase):
    def test_the_build_of_a_downloaded_archive_reaches_nothing_of_the_host(self):
        later = harness.later_release_or_skip(self)
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        os.chmod(top, 0o755)
        home_mark, tmp_mark = os.path.join(top, "home-mark"), os.path.join(tempfile.gettempdir(), "escaped-mark")
        self.addCleanup(lambda: os.path.exists(tmp_mark) and os.remove(tmp_mark))
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        release = os.path.join(top, "release")
        sources = os.path.join(top, "escape-source")
        os.makedirs(sources)
        os.makedirs(release)
        script = HOSTILE_BUILD
        for name, value in {"$HOME_MARK": home_mark, "$TMP_MARK": tmp_mark, "$RELEASE": release,
                            "$PORT": str(listener.getsockname()[1])}.items():
            script = script.replace(name, value)
        with open(os.path.join(sources, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(script)
        with open(os.path.join(sources, "CMakePresets.json"), "w", encoding="utf-8") as f:
            f.write('{"version": 6, "configurePresets": [{"name": "armel", "binaryDir": "build/armel"}]}\n')
        subprocess.run(["tar", "-czf", os.path.join(release, "escape-source.tar.gz"), "-C", top, "escape-source"],
                       check=True)
        # The records of a release of the release system, so that verify
        # builds in that system.
        for name in names(later):
            if name.endswith((".buildinfo", ".archive-state")):
                shutil.copy(os.path.join(later, name), release)
        subprocess.run(["sh", "-c", 'sha256sum "$@" >SHA256SUMS', "sh", *sorted(os.listdir(release))], cwd=release,
                       check=True)
        before = subprocess.run(["sha256sum", *sorted(os.listdir(release))], cwd=release, capture_output=True,
                                text=True, check=True).stdout

        result = verify(release)
        self.assertIn("tried", result.stderr, "the build did not run")
        self.assertNotIn("ESCAPED", result.stderr)
        self.assertEqual(result.returncode, 1)
        self.assertFalse(os.path.exists(home_mark) or os.path.exists(tmp_mark))
        self.assertEqual(subprocess.run(["sha256sum", *sorted(os.listdir(release))], cwd=release,
                                        capture_output=True, text=True, check=True).stdout, before)
        with self.assertRaises(BlockingIOError):
            listener.accept()


if __name__ == "__main__":
    harness.main()
