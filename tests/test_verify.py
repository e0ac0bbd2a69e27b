"""script/verify, as someone who downloaded a release runs it: it refuses a
file that does not match SHA256SUMS, a bad signature, a signature of part
of the release, an InRelease that holds another Release, and a signature
by another key than the one --key names, before it builds anything; it
reads every form of SHA256SUMS that sha256sum -c reads, and names a line
that it cannot read; it finds a signed release's signatures good and shows
the key's fingerprint to compare, and how to pin it; it rebuilds a release
made in the release system from that release's own source archive, not
from the checkout that runs it (the later release has other sources), and
whatever the caller's surroundings; it tells a shipped file that the
sources do not make (status 1) from a record that names other packages
(status 0), says why, and shows diffoscope's account; a file that the
rebuild makes and SHA256SUMS does not name fails; neither the
downloaded archive's build nor diffoscope, which reads the downloaded
files, reaches the host's files or the network, nor the build the
release; and an attesting verify ended by a signal leaves nothing.

Rebuilders attest: two rebuilds that reproduce the later release, by two
keys (one with a passphrase, from a file), write their attestations, and
rebuilds that do not, none; a check without building finds two by
distinct keys and not three; an attestation of a changed file, of another
release, with a bad or no signature is named and not counted, one short
of two; one key's two count once, and one by a key that the keyring does
not hold, not at all.

Which signatures count, building nothing, with keys made and thrown away:
a revoked maker's key (its revocation in the release's keyring, or in the
user's alone) and a key that had expired when it signed are refused where
sqv refuses them; an expired key's older signature is taken with
--allow-expired alone; a revoked or expired rebuilder's key is not
counted; a release signed by the maker's old and new keys passes with
either pinned, or the new alone in --maker-keyring; a junk or unreadable
attestation beside N good ones passes --require N, named, and the maker's
own is not counted; a tree of attestations by version and rebuilder is
read; --key takes 0x, spaces, tabs, either case and a signing subkey's
fingerprint, and refuses a key id in one line; and a keyring that cannot
be read is named in one line.

On script/package's release, it also reproduces the very release that
ships."""

import concurrent.futures
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (DEBS, LATER_VERSION, NEW_KEY, OTHER_KEY, PASSPHRASE_FILE, PASSPHRASE_KEY, RELEASE_DIR,
                     RELEASE_IN_SYSTEM, SIGNED_FILES, SIGNING_KEY, SOURCE_DIR)

VERIFY = os.path.join(SOURCE_DIR, "script", "verify")
CHANGED_DEB = os.path.basename(DEBS["armhf"])
RECORD_SUFFIXES = (".buildinfo", ".archive-state")
DAY = 86400
SIGNATURES = [SIGNED_FILES[role] for role in ("checksums_signature", "release_signature", "inrelease")]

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


def sums(release):
    """(digest, name) of each line of the release's SHA256SUMS, as made."""
    with open(os.path.join(release, "SHA256SUMS"), encoding="utf-8") as f:
        return [tuple(line.split("  ", 1)) for line in f.read().splitlines()]


def verify(directory, *options, env=None, prefix=(), umask=-1):
    """script/verify, without a terminal: in a session of its own, standard
    input empty."""
    return subprocess.run([*prefix, VERIFY, *options, directory], capture_output=True, text=True, check=False,
                          env=env, stdin=subprocess.DEVNULL, start_new_session=True, umask=umask)


def verify_all(runs):
    """verify's result for each (arguments, keywords) of runs, run at once."""
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        return list(pool.map(lambda run: verify(*run[0], **run[1]), runs))


def copy_with_sums(release, top, name="release"):
    """A copy of the release, with its SHA256SUMS, under top."""
    copy = os.path.join(top, name)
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


def signed_by(key, path, *how, at=None):
    """The file signed with the secret key, as how says: into path.asc,
    apart; or in place, clearsigned (how: --clearsign); at the time at
    (gpg's faked time, seconds since the epoch) where one is given."""
    with harness.gpg_home() as gpg:
        subprocess.run([*gpg, "--import", key], check=True, capture_output=True)
        if at:
            gpg = [*gpg, "--faked-system-time", f"{at}!"]
        if how:
            subprocess.run([*gpg, "--yes", *how, "--output", f"{path}.signed", path], check=True,
                           capture_output=True)
            os.replace(f"{path}.signed", path)
        else:
            subprocess.run([*gpg, "--yes", "--armor", "--detach-sign", "--output", f"{path}.asc", path],
                           check=True, capture_output=True)


def attestation_by_hand(directory, key, lines, name=None, at=None):
    """An attestation in the form that script/verify --attest writes, of
    the lines, signed apart by the key (at the time at, where given),
    named for it or as name says; its name."""
    name = name or f"{harness.key_fingerprint(key)}.SHA256SUMS"
    os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
    with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
        f.write("".join(f"{line}\n" for line in lines))
    signed_by(key, os.path.join(directory, name), at=at)
    return name


def signed_by_hand(release, key, at, expires_at=None):
    """The release's files signed as script/sign signs them, by the key,
    at the time at (gpg's faked time); where expires_at is, the key then
    made to expire at that time (a new self-signature, made before it),
    and its public key beside them."""
    repository_release = os.path.join(release, harness.FILES["repository_release"])
    with harness.gpg_home() as gpg:
        subprocess.run([*gpg, "--import", key], check=True, capture_output=True)
        fingerprint = harness.key_fingerprint(key)
        for how, data, output in ((["--clearsign"], repository_release, SIGNED_FILES["inrelease"]),
                                  (["--armor", "--detach-sign"], repository_release, SIGNED_FILES["release_signature"]),
                                  (["--armor", "--detach-sign"], os.path.join(release, "SHA256SUMS"),
                                   SIGNED_FILES["checksums_signature"])):
            subprocess.run([*gpg, "--faked-system-time", f"{at}!", "--local-user", fingerprint, "--digest-algo",
                            "SHA512", "--yes", *how, "--output", os.path.join(release, output), data], check=True,
                           capture_output=True)
        if expires_at:
            subprocess.run([*gpg, "--faked-system-time", f"{expires_at - DAY}!", "--passphrase", "",
                            "--pinentry-mode", "loopback", "--quick-set-expire", fingerprint, "1d"], check=True,
                           capture_output=True)
        with open(os.path.join(release, SIGNED_FILES["keyring"]), "wb") as f:
            f.write(subprocess.run([*gpg, "--export", fingerprint], check=True, capture_output=True).stdout)


def sqv(keyring, signature, data):
    """sqv's run, as the README checks SHA256SUMS."""
    return subprocess.run(["sqv", "--keyring", keyring, signature, data], capture_output=True, text=True,
                          check=False)


def shipped_lines(release):
    return [f"{digest}  {name}" for digest, name in sums(release) if not name.endswith(RECORD_SUFFIXES)]


def later_release():
    """The later release, or the class's tests skipped with the reason
    that the fixture gave."""
    return harness.later_release_or_skip(unittest.TestCase())


def readme_command(first_line, release, **words):
    """The README's block, as a user in a checkout runs it: this checkout's
    script/verify, the release's directory and the other words given."""
    block = harness.readme_blocks()[first_line].replace("script/verify", VERIFY)
    for word, value in {"/path/to/the/release": release, **words}.items():
        block = block.replace(word, value)
    return subprocess.run(["sh", "-e", "-c", block], capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL, start_new_session=True)


class RefusedBeforeBuildingTest(unittest.TestCase):
    """What verify refuses before it builds: among the ways the signatures
    can be wrong, a signature file by another key (each of the three), a
    release signed in part (each of its four files missing), an InRelease
    that clearsigns another Release with the maker's own key, a changed
    Release, a release signed anew, whole, by another key with --key of
    the maker's, and an unsigned one with --key (--key in lower case,
    spaced as gpg shows it, is taken); and an attestation that does not
    name every shipped file (the two packages alone, all but one file, a
    file more)."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)

    def test_an_output_that_cannot_take_the_attestation_is_refused_before_the_build(self):
        a_file = os.path.join(self.top, "file")
        open(a_file, "w", encoding="utf-8").close()
        for output, said in ((a_file, f"--output {a_file} is not a directory"),
                             ("/proc", "--output /proc is a directory that cannot be written to (")):
            with self.subTest(output):
                result = verify(harness.SIGNED_RELEASE_DIR, "--attest", OTHER_KEY, "--output", output)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"verify: {said}", result.stderr)
                self.assertNotIn("building", result.stderr)

    def test_a_key_to_attest_with_that_cannot_be_read_is_said_so_before_the_build(self):
        """As script/sign and script/package say it; a directory, which no
        one reads as a file."""
        result = verify(harness.SIGNED_RELEASE_DIR, "--attest", self.top, "--output", self.top)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"cannot read the signing key {self.top}\n", result.stderr)
        self.assertNotIn("building", result.stderr)

    def test_a_file_that_sha256sums_does_not_name_is_named_as_not_checked(self):
        release = copy_with_sums(harness.SIGNED_RELEASE_DIR, self.top)
        with open(os.path.join(release, "apt", "notes.txt"), "w", encoding="utf-8") as f:
            f.write("not the maker's\n")
        attestations = os.path.join(self.top, "attestations")
        attestation_by_hand(attestations, OTHER_KEY, shipped_lines(harness.SIGNED_RELEASE_DIR))
        keyring = harness.public_keyring(os.path.join(self.top, "rebuilders.gpg"), OTHER_KEY)
        result = verify(release, "--attestations", attestations, "--keyring", keyring, "--require", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("verify: apt/notes.txt: not named by SHA256SUMS, not checked\n", result.stderr)
        self.assertEqual(result.stderr.count("not named by"), 1, result.stderr)

    def test_the_readme_s_check_refuses_a_release_signed_anew_by_another_key(self):
        maker = harness.key_fingerprint(os.path.join(harness.SIGNED_RELEASE_DIR, SIGNED_FILES["keyring"]))
        result = readme_command("# check the release against the maker's key, from a checkout you trust",
                                harness.OTHER_KEY_RELEASE_DIR, FINGERPRINT=maker)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"not with {maker}, the key that --key names", result.stderr)
        self.assertNotIn("building", result.stderr)

    def test_a_signature_by_another_key_is_bad_and_nothing_is_built(self):
        release = copy_with_sums(harness.SIGNED_RELEASE_DIR, self.top)
        shutil.copy(os.path.join(harness.OTHER_KEY_RELEASE_DIR, SIGNED_FILES["inrelease"]),
                    os.path.join(release, SIGNED_FILES["inrelease"]))
        result = verify(release)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{SIGNED_FILES['inrelease']}: bad signature", result.stdout)
        self.assertNotIn("building", result.stderr)

    def test_a_file_that_does_not_match_its_checksum_is_refused_before_any_build(self):
        release = copy_with_sums(RELEASE_DIR, self.top)
        flip_last_byte(os.path.join(release, CHANGED_DEB))
        result = verify(release)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn(f"{CHANGED_DEB}: FAILED", result.stderr)
        self.assertIn("do not match its SHA256SUMS", result.stderr)
        self.assertNotIn("building", result.stderr)

    def test_each_way_that_the_signatures_can_be_wrong_is_refused(self):
        """Checked as a user checks rebuilders' attestations, which builds
        nothing: with a good one, a good signed release passes (the first
        case), so that the status tells the signatures' verdict."""
        maker, other = harness.key_fingerprint(SIGNING_KEY), harness.key_fingerprint(OTHER_KEY)
        attestations = os.path.join(self.top, "attestations")
        attestation_by_hand(attestations, OTHER_KEY, shipped_lines(harness.SIGNED_RELEASE_DIR))
        keyring = harness.public_keyring(os.path.join(self.top, "rebuilders.gpg"), OTHER_KEY)
        check = ["--attestations", attestations, "--keyring", keyring, "--require", "1"]
        repository_release = harness.FILES["repository_release"]

        def other_key_s(role):
            return lambda release: shutil.copy(os.path.join(harness.OTHER_KEY_RELEASE_DIR, SIGNED_FILES[role]),
                                               os.path.join(release, SIGNED_FILES[role]))

        def removed(role):
            return lambda release: os.remove(os.path.join(release, SIGNED_FILES[role]))

        def other_release_clearsigned(release):
            inrelease = os.path.join(release, SIGNED_FILES["inrelease"])
            with open(os.path.join(release, repository_release), encoding="utf-8") as f:
                text = f.read()
            with open(inrelease, "w", encoding="utf-8") as f:
                f.write(text.replace("Suite: stable", "Suite: unstable"))
            signed_by(SIGNING_KEY, inrelease, "--clearsign")

        def changed_release(release):
            with open(os.path.join(release, repository_release), "a", encoding="utf-8") as f:
                f.write("Valid-Until: Thu, 01 Jan 2099 00:00:00 UTC\n")
            remake_sums(release)

        # Fault, release, how it is changed, options, and what verify says.
        cases = [
            ("none", harness.SIGNED_RELEASE_DIR, None, ["--key", maker], 0,
             f"signed with the key {maker}, the one that --key names"),
            ("none, --key in lower case and spaced as gpg shows it", harness.SIGNED_RELEASE_DIR, None,
             ["--key", " ".join(maker[i:i + 4] for i in range(0, len(maker), 4)).lower()], 0,
             f"signed with the key {maker}, the one that --key names"),
            ("none, without --key", harness.SIGNED_RELEASE_DIR, None, [], 0,
             f"signed with the key {maker} of {SIGNED_FILES['keyring']}, which came with the release: compare this "
             "fingerprint with the one that its maker publishes elsewhere, and give that one to script/verify "
             "--key FINGERPRINT to have it checked"),
            *((f"{SIGNED_FILES[role]} by another key", harness.SIGNED_RELEASE_DIR, other_key_s(role), [], 1,
               f"{SIGNED_FILES[role]}: bad signature")
              for role in ("checksums_signature", "release_signature", "inrelease")),
            *((f"{SIGNED_FILES[role]} missing", harness.SIGNED_RELEASE_DIR, removed(role), [], 1,
               f"the release is signed in part: {SIGNED_FILES[role]} missing") for role in SIGNED_FILES),
            ("InRelease of another Release, by the maker's key", harness.SIGNED_RELEASE_DIR,
             other_release_clearsigned, [], 1,
             f"{SIGNED_FILES['inrelease']}: good signature, but of another Release than {repository_release}"),
            ("a changed Release, in SHA256SUMS", harness.SIGNED_RELEASE_DIR, changed_release, [], 1,
             f"{SIGNED_FILES['release_signature']}: bad signature"),
            ("re-signed whole by another key, with --key", harness.OTHER_KEY_RELEASE_DIR, None, ["--key", maker], 1,
             f"signed with the key {other}, not with {maker}, the key that --key names"),
            ("unsigned, with --key", RELEASE_DIR, None, ["--key", maker], 1,
             f"the release is not signed, though --key names the key {maker}"),
        ]
        releases = []
        for fault, source, change, _, _, _ in cases:
            releases.append(copy_with_sums(source, self.top, re.sub(r"\W", "-", fault)))
            if change:
                change(releases[-1])
        results = verify_all([((release, *case[3], *check), {}) for release, case in zip(releases, cases)])
        for (fault, _, _, _, status, said), result in zip(cases, results):
            with self.subTest(fault):
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
                self.assertNotIn("building", result.stderr)

    def test_an_attestation_counts_only_when_it_names_every_shipped_file(self):
        """Checked as a user checks rebuilders' attestations, building
        nothing: one attestation of the lines that each case keeps, signed,
        and --require 1."""
        release = harness.SIGNED_RELEASE_DIR
        shipped = shipped_lines(release)
        keyring = harness.public_keyring(os.path.join(self.top, "rebuilders.gpg"), OTHER_KEY)
        fingerprint = harness.key_fingerprint(OTHER_KEY)
        debs = {os.path.basename(path) for path in DEBS.values()}
        other = f"{fingerprint}.SHA256SUMS: by the key {fingerprint}, of other files or digests than the release's: "
        cases = {  # name: (the lines attested, verify's status, what it says of the attestation)
            "every shipped file": (shipped, 0, f"{fingerprint}.SHA256SUMS: attested by the key {fingerprint}"),
            "the two packages alone": ([line for line in shipped if line.split("  ", 1)[1] in debs], 1, other),
            "all but one file": (shipped[1:], 1, other + shipped[0].split("  ", 1)[1]),
            "every shipped file and one more": ([*shipped, f"{'0' * 64}  more.deb"], 1, other + "more.deb"),
        }
        runs = []
        for name, (lines, _, _) in cases.items():
            attestations = os.path.join(self.top, re.sub(r"\W", "-", name))
            attestation_by_hand(attestations, OTHER_KEY, lines)
            runs.append(((release, "--attestations", attestations, "--keyring", keyring, "--require", "1"), {}))
        for (name, (_, status, said)), result in zip(cases.items(), verify_all(runs)):
            with self.subTest(name):
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stdout)
                self.assertNotIn("building", result.stderr)

    def test_the_lines_of_sha256sums_that_sha256sum_refuses_are_named_in_one_line(self):
        """Each such line, shown printable and shortened."""
        digest = "0" * 64
        for lines, said in (
                (["not a checksum"], "line 3 is no checksum line that sha256sum reads: 'not a checksum'"),
                ([f"{digest}  ../outside"], "line 3 names '../outside', which is not a path inside the release"),
                ([f"{'0' * 63}  short"], f"line 3 is no checksum line that sha256sum reads: '{'0' * 59}..."),
                # One space, after lines with two: sha256sum takes the two
                # forms apart by the first line.
                ([f"{digest} name"], f"line 3 has one space between digest and name, after lines with two, which "
                                     f"sha256sum refuses: '{digest[:59]}..."),
                (["one", "two"], "line 3 is no checksum line that sha256sum reads: 'one'; line 4 is no checksum "
                                 "line that sha256sum reads: 'two'"),
                ([f"{digest}  SHA256SUMS.asc", f"{digest}  ./SHA256SUMS.asc"],
                 "line 4 names 'SHA256SUMS.asc' again"),
                (["\udcff" * 300], "line 3 is not UTF-8: b'\\xff\\xff")):
            with self.subTest(lines):
                release = copy_with_sums(RELEASE_DIR, self.top, str(len(os.listdir(self.top))))
                with open(os.path.join(release, "SHA256SUMS"), "r+", encoding="utf-8", errors="surrogateescape") as f:
                    text = f.read().splitlines()
                    f.seek(0)
                    f.write("\n".join([*text[:2], *lines, *text[2:]]) + "\n")
                result = verify(release)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith(f"verify: SHA256SUMS: {said}"), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertLess(len(result.stderr), 300)


class RebuildTest(unittest.TestCase):
    """The rebuilds of the later release, at once: signed, whatever the
    caller's surroundings, attested with the maker's key pinned; with a
    record that names other packages, attested by a key with a
    passphrase; with a changed package; with a file that SHA256SUMS does
    not name. The attestations of the first two are then checked.

    The caller's surroundings, each checked to be in force and none to
    reach the build: its SOURCE_DATE_EPOCH, LDFLAGS, CFLAGS, CXXFLAGS,
    MAKEFLAGS, locale and time zone, umask 077, the 32-bit personality and
    one CPU. A record that names another version of a package passes
    (status 0, the package named); a changed package differs (why and
    how, status 1), and a file that SHA256SUMS leaves out is missing
    (status 1), and neither is attested. The two attestations hold every
    shipped file's digest (checked with gpgv and sha256sum -c too), who,
    when and the records; one changed after signing, without its
    signature, its signature alone, or with a line that cannot be read is
    named and not counted. SHA256SUMS is read alike in each form that
    sha256sum -c reads: text and binary markers, --tag, upper-case
    digests, carriage returns, a trailing empty line, a comment."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.later = later_release()
        cls.top = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.top)
        cls.attestations, cls.none = os.path.join(cls.top, "attestations"), os.path.join(cls.top, "none")
        os.makedirs(cls.attestations)
        os.makedirs(cls.none)
        cls.keyring = harness.public_keyring(os.path.join(cls.top, "rebuilders.gpg"), OTHER_KEY, PASSPHRASE_KEY)

        environment = {**os.environ, **CALLER_ENVIRONMENT}
        cls.probed = subprocess.run([*CALLER_PREFIX, "sh", "-c", PROBE], capture_output=True, text=True, check=True,
                                    env=environment, umask=CALLER_UMASK).stdout.split()
        cls.work = os.path.join(cls.top, "tmp")
        os.mkdir(cls.work)

        record = copy_with_sums(cls.later, cls.top, "record")
        cls.buildinfo = next(name for name in names(record) if name.endswith(".buildinfo"))
        with open(os.path.join(record, cls.buildinfo), encoding="utf-8") as f:
            text = f.read()
        cls.cmake_version = re.search(r"^ cmake \(= (\S+)\),$", text, re.M).group(1)
        with open(os.path.join(record, cls.buildinfo), "w", encoding="utf-8") as f:
            f.write(text.replace(f" cmake (= {cls.cmake_version}),", f" cmake (= {cls.cmake_version}~other),"))
        remake_sums(record)

        changed = copy_with_sums(cls.later, cls.top, "changed")
        cls.changed_deb = next(name for name in names(changed) if name.endswith("_armhf.deb"))
        flip_last_byte(os.path.join(changed, cls.changed_deb))
        remake_sums(changed)

        unnamed = copy_with_sums(cls.later, cls.top, "unnamed")
        cls.unnamed = next(name for name in names(unnamed) if name.endswith(".tar.gz") and "-linux-" in name)
        with open(os.path.join(unnamed, "SHA256SUMS"), "r+", encoding="utf-8") as f:
            kept = [line for line in f.read().splitlines() if not line.endswith(f"  {cls.unnamed}")]
            f.seek(0)
            f.truncate()
            f.write("".join(f"{line}\n" for line in kept))
        cls.changed, cls.unnamed_release = changed, unnamed

        runs = {
            "surroundings": ((harness.SIGNED_LATER_DIR, "--key", harness.key_fingerprint(SIGNING_KEY),
                              "--attest", OTHER_KEY, "--output", cls.attestations),
                             {"env": {**environment, "TMPDIR": cls.work}, "prefix": CALLER_PREFIX,
                              "umask": CALLER_UMASK}),
            "record": ((record, "--attest", PASSPHRASE_KEY, "--passphrase-file", PASSPHRASE_FILE,
                        "--output", cls.attestations), {}),
            "changed": ((changed, "--attest", SIGNING_KEY, "--output", cls.none), {}),
            "unnamed": ((unnamed, "--attest", SIGNING_KEY, "--output", cls.none), {}),
            "diffoscope probed": ((changed,), {"env": cls.diffoscope_probe()}),
        }
        cls.results = dict(zip(runs, verify_all(list(runs.values()))))

    @classmethod
    def diffoscope_probe(cls):
        """The environment of a verify whose diffoscope is a stand-in that
        tries what a hostile file could make diffoscope do: remount the
        downloaded file writable and append to it, write and read where the
        host keeps files, connect to the caller's loopback and to a Unix
        socket of the host's, and read the caller's variables."""
        directory = os.path.join(cls.top, "probe")
        os.makedirs(directory)
        cls.listener = socket.socket()
        cls.listener.bind(("127.0.0.1", 0))
        cls.listener.listen()
        cls.listener.setblocking(False)
        cls.addClassCleanup(cls.listener.close)
        cls.host_mark = f"/var/tmp/escaped-{os.getpid()}"
        cls.addClassCleanup(lambda: os.path.exists(cls.host_mark) and os.remove(cls.host_mark))
        # A file of the host's and a socket of the host's, outside /usr and
        # /tmp, as a home or /run holds them.
        secret, cls.unix_path = f"/var/tmp/secret-{os.getpid()}", f"/var/tmp/socket-{os.getpid()}"
        with open(secret, "w", encoding="utf-8") as f:
            f.write("the caller's secret\n")
        cls.addClassCleanup(os.remove, secret)
        cls.unix = socket.socket(socket.AF_UNIX)
        cls.unix.bind(cls.unix_path)
        cls.unix.listen()
        cls.unix.setblocking(False)
        cls.addClassCleanup(os.remove, cls.unix_path)
        cls.addClassCleanup(cls.unix.close)
        with open(os.path.join(directory, "diffoscope"), "w", encoding="utf-8") as f:
            f.write(f"""#!/bin/sh
echo "probe started: $*"
python3 -c 'import ctypes, sys; ctypes.CDLL(None).mount(None, sys.argv[1].encode(), None, 32 | 4096, None)' "$4"
echo escaped >>"$4" || true
echo escaped >{cls.host_mark} || true
cat {secret} 2>/dev/null && echo "probe read the host's file"
env | grep -q PROBE_VARIABLE && echo "probe saw the caller's variables"
python3 -c 'import socket; socket.create_connection(("127.0.0.1", {cls.listener.getsockname()[1]}), 2)' &&
    echo "probe connected"
python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect("{cls.unix_path}")' &&
    echo "probe connected to the host's socket"
echo "probe ended"
""")
        os.chmod(os.path.join(directory, "diffoscope"), 0o755)
        return {**os.environ, "PATH": f"{directory}:{os.environ['PATH']}", "PROBE_VARIABLE": "caller's"}

    def test_diffoscope_reaches_neither_the_host_s_files_nor_the_network(self):
        result = self.results["diffoscope probed"]
        downloaded = os.path.join(self.changed, self.changed_deb)
        self.assertIn(f"probe started: --no-progress --text - {downloaded} ", result.stderr)
        self.assertIn("probe ended", result.stderr, result.stderr[-5000:])
        for said in ("probe connected", "probe read", "probe saw", "the caller's secret"):
            self.assertNotIn(said, result.stderr)
        for listener in (self.listener, self.unix):
            with self.assertRaises(BlockingIOError):
                listener.accept()
        self.assertFalse(os.path.exists(self.host_mark))
        self.assertEqual(subprocess.run(["sha256sum", "--strict", "--quiet", "-c", "SHA256SUMS"], cwd=self.changed,
                                        capture_output=True, check=False).returncode, 0)

    def assert_verdicts(self, result, status, release, differing=()):
        self.assertEqual((result.returncode, result.stdout.splitlines()),
                         (status, [f"{name}: {'differs' if name in differing else 'reproduced'}"
                                   for name in names(release)]), result.stderr[-20000:])

    def attestation_of(self, key):
        return os.path.join(self.attestations, f"{harness.key_fingerprint(key)}.SHA256SUMS")

    def test_the_signed_release_of_other_sources_is_reproduced_whatever_the_caller_s_surroundings(self):
        for expected, probed in zip(PROBED, self.probed):
            if isinstance(expected, str):
                self.assertEqual(probed, expected)
            else:
                self.assertRegex(probed, expected)
        signed = harness.SIGNED_LATER_DIR
        self.assertIn(f"helloworld_{LATER_VERSION}_armel.deb", names(signed))
        result = self.results["surroundings"]
        self.assertEqual((result.returncode, result.stdout.splitlines()),
                         (0, [f"{name}: good signature" for name in SIGNATURES]
                          + [f"{name}: reproduced" for name in names(signed)]), result.stderr[-20000:])
        self.assertEqual(os.listdir(self.work), [], "verify left its work behind")
        self.assertIn(f"verify: signed with the key {harness.key_fingerprint(SIGNING_KEY)}, the one that --key "
                      "names", result.stderr)

    def test_a_changed_file_differs_and_verify_says_that_the_sources_do_not_make_it_and_attests_nothing(self):
        result = self.results["changed"]
        self.assert_verdicts(result, 1, self.changed, differing=(self.changed_deb,))
        self.assertIn(f"verify: why {self.changed_deb} differ: the rebuild's system has every package that the "
                      "record names", result.stderr)
        # diffoscope's account of how it differs.
        self.assertIn(f"--- {os.path.join(self.changed, self.changed_deb)}\n", result.stderr)
        self.assertEqual(os.listdir(self.none), [])

    def test_a_record_that_names_other_versions_is_a_record_that_differs(self):
        result = self.results["record"]
        self.assert_verdicts(result, 0, self.later, differing=(self.buildinfo,))
        self.assertIn("1 packages differ\n"
                      f"  cmake: recorded {self.cmake_version}~other, rebuilt with {self.cmake_version}\n",
                      result.stderr)
        self.assertIn("every shipped file was reproduced, with other packages than the record names",
                      result.stderr)

    def test_a_file_that_the_rebuild_makes_and_sha256sums_does_not_name_fails_and_attests_nothing(self):
        result = self.results["unnamed"]
        self.assertEqual(result.returncode, 1, result.stderr[-20000:])
        self.assertEqual(result.stdout.splitlines(),
                         [f"{name}: reproduced" for name in names(self.unnamed_release)] + [f"{self.unnamed}: missing"])
        self.assertEqual(os.listdir(self.none), [])

    def test_each_rebuild_that_reproduced_the_release_attested_it_by_its_key(self):
        for run, key in (("surroundings", OTHER_KEY), ("record", PASSPHRASE_KEY)):
            with self.subTest(run):
                attestation = self.attestation_of(key)
                self.assertIn(f"verify: attested by the key {harness.key_fingerprint(key)}: {attestation}, signed in "
                              f"{attestation}.asc", self.results[run].stderr)
                with open(attestation, encoding="utf-8") as f:
                    text = f.read()
                # Every shipped file with its digest, as sha256sum writes
                # it, after the comment lines.
                self.assertEqual([line for line in text.splitlines() if not line.startswith("#")],
                                 shipped_lines(self.later))
                self.assertRegex(text, r"^# helloworld " + re.escape(LATER_VERSION) + ": each file below")
                self.assertRegex(text, rf"\n# Rebuilt by: [^\n]* \(the key {harness.key_fingerprint(key)}\)\n")
                self.assertRegex(text, r"\n# Rebuilt on: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n")
                self.assertRegex(text, r"\n# Installed-Build-Depends:\n")
                self.assertRegex(text, r"\n# SHA256: [0-9a-f]{64}\n")
                # As a user checks it by hand: gpgv, and sha256sum in the
                # release's directory.
                keyring = harness.public_keyring(os.path.join(self.top, "one.gpg"), key)
                self.assertEqual(subprocess.run(["gpgv", "--keyring", keyring, f"{attestation}.asc", attestation],
                                                capture_output=True, check=False).returncode, 0)
                self.assertEqual(subprocess.run(["sha256sum", "--strict", "--quiet", "-c", attestation],
                                                cwd=self.later, capture_output=True, check=False).returncode, 0)

    def checking(self, attestations, *options, keyring=None):
        """The options of a check of the attestations."""
        return ["--attestations", attestations, "--keyring", keyring or self.keyring, *options]

    def check(self, release, attestations, *options, keyring=None):
        return verify(release, *self.checking(attestations, *options, keyring=keyring))

    def test_two_attestations_by_distinct_keys_are_found_and_three_are_not(self):
        lines = sorted(f"{os.path.basename(self.attestation_of(key))}: attested by the key "
                       f"{harness.key_fingerprint(key)}" for key in (OTHER_KEY, PASSPHRASE_KEY))
        for required, status in ((2, 0), (3, 1)):
            with self.subTest(required=required):
                result = self.check(self.later, self.attestations, "--require", str(required))
                self.assertEqual((result.returncode, result.stdout.splitlines()), (status, lines), result.stderr)
        self.assertIn(f"verify: 2 attestations by distinct keys of {self.keyring} name the release's files and "
                      "digests, of the 3 required", result.stderr)

    def test_the_readme_s_check_of_two_rebuilders_passes(self):
        result = readme_command("# check that two rebuilders whose keys you hold reproduced it", self.later,
                                **{"attestations/": self.attestations, "rebuilders.gpg": self.keyring})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)

    def test_each_way_that_an_attestation_can_be_wrong_fails_and_is_named(self):
        name = os.path.basename(self.attestation_of(OTHER_KEY))

        def changed_digest(directory):
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            digest = next(digest for digest, file in sums(self.later) if file == self.changed_deb)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(digest, digest[::-1]))
            signed_by(OTHER_KEY, path)

        def changed_after_signing(directory):
            with open(os.path.join(directory, name), "a", encoding="utf-8") as f:
                f.write("# and more\n")

        def unreadable(directory):
            with open(os.path.join(directory, name), "a", encoding="utf-8") as f:
                f.write("not a checksum\n")
            signed_by(OTHER_KEY, os.path.join(directory, name))

        # Fault, the release checked, how the attestations change, and what
        # verify says of the one of OTHER_KEY.
        cases = [
            ("of a changed file, signed", self.later, changed_digest,
             f"{name}: by the key {harness.key_fingerprint(OTHER_KEY)}, of other files or digests than the "
             f"release's: {self.changed_deb}"),
            ("of another release, signed", harness.SIGNED_RELEASE_DIR, None,
             f"{name}: by the key {harness.key_fingerprint(OTHER_KEY)}, of other files or digests than the "
             "release's: "),
            ("changed after it was signed", self.later, changed_after_signing, f"{name}: bad signature"),
            ("its signature missing", self.later, lambda directory: os.remove(os.path.join(directory, f"{name}.asc")),
             f"{name}: no signature"),
            ("its signature alone", self.later, lambda directory: os.remove(os.path.join(directory, name)),
             f"{name}: a signature of no attestation"),
            ("a line that cannot be read, signed", self.later, unreadable,
             f"{name}: by the key {harness.key_fingerprint(OTHER_KEY)}, and not read: line "),
        ]
        directories = []
        for fault, _, change, _ in cases:
            directories.append(os.path.join(self.top, re.sub(r"\W", "-", fault)))
            shutil.copytree(self.attestations, directories[-1])
            if change:
                change(directories[-1])
        # The other attestation holds: one short of two.
        results = verify_all([((release, *self.checking(directory, "--require", "2")), {})
                              for (_, release, _, _), directory in zip(cases, directories)])
        for (fault, _, _, said), result in zip(cases, results):
            with self.subTest(fault):
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(said, result.stdout)
                self.assertRegex(result.stderr, rf"\nverify: [01] attestations? [^\n]* of the 2 required; not counted: "
                                                rf"[^\n]*\b{name}: ")

    def test_two_attestations_by_one_key_count_once(self):
        directory = os.path.join(self.top, "twice")
        os.makedirs(directory)
        first = self.attestation_of(OTHER_KEY)
        for copy in ("a", "b"):
            shutil.copy(first, os.path.join(directory, f"{copy}.SHA256SUMS"))
            shutil.copy(f"{first}.asc", os.path.join(directory, f"{copy}.SHA256SUMS.asc"))
        result = self.check(self.later, directory, "--require", "2")
        fingerprint = harness.key_fingerprint(OTHER_KEY)
        self.assertEqual((result.returncode, result.stdout.splitlines()),
                         (1, [f"a.SHA256SUMS: attested by the key {fingerprint}",
                              f"b.SHA256SUMS: by the key {fingerprint}, as a.SHA256SUMS: counted once"]))
        self.assertIn("verify: 1 attestation by a key of", result.stderr)

    def test_an_attestation_by_a_key_that_the_keyring_does_not_hold_is_not_counted(self):
        keyring = harness.public_keyring(os.path.join(self.top, "other.gpg"), OTHER_KEY)
        unknown = os.path.basename(self.attestation_of(PASSPHRASE_KEY))
        for required, status in ((1, 0), (2, 1)):
            with self.subTest(required=required):
                result = self.check(self.later, self.attestations, "--require", str(required), keyring=keyring)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(f"{unknown}: by a key that the keyring does not hold: not counted", result.stdout)

    def test_every_form_of_sha256sums_that_sha256sum_reads_is_read(self):
        forms = {
            "text": "{digest}  {name}\n",
            "binary": "{digest} *{name}\n",
            "tag": "SHA256 ({name}) = {digest}\n",
            "upper-case": "{DIGEST}  {name}\n",
            "upper-case tag": "SHA256 ({name}) = {DIGEST}\n",
            "carriage return": "{digest}  {name}\r\n",
            "reversed, one space on every line": "{digest} {name}\n",
        }
        cases = [*forms.items(), ("trailing empty line", forms["text"]), ("comment", forms["binary"])]
        releases = []
        for form, line in cases:
            releases.append(copy_with_sums(self.later, self.top, re.sub(r"\W", "-", form)))
            text = "".join(line.format(digest=digest, DIGEST=digest.upper(), name=name)
                           for digest, name in sums(self.later))
            with open(os.path.join(releases[-1], "SHA256SUMS"), "w", encoding="utf-8", newline="") as f:
                f.write({"trailing empty line": text + "\n", "comment": f"# the release\n{text}"}.get(form, text))
        results = verify_all([((release, *self.checking(self.attestations, "--require", "2")), {})
                              for release in releases])
        for (form, _), release, result in zip(cases, releases, results):
            with self.subTest(form):
                # A form that sha256sum reads, and verify too.
                self.assertEqual(subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=release,
                                                capture_output=True, check=False).returncode, 0)
                self.assertEqual(result.returncode, 0, result.stderr)


class TrustTest(unittest.TestCase):
    """Which signatures and attestations count, checked as a user checks
    rebuilders' attestations, building nothing, with keys made here and
    thrown away: revoked and expired keys, the maker's two keys while it
    moves to a new one, a shared directory of attestations, the forms of
    --key, and a keyring that cannot be read. A key is revoked by importing
    its revocation certificate, and expired by gpg's faked time."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.top)
        cls.maker, cls.other = harness.key_fingerprint(SIGNING_KEY), harness.key_fingerprint(OTHER_KEY)
        cls.new = harness.key_fingerprint(NEW_KEY)
        now = int(time.time())
        # Made ten days ago: one to expire two days later, whose
        # signatures are made a day after it was made; one whose
        # signatures are made five days after, and which is then made to
        # expire two days after it was made.
        cls.made, cls.expired_at = now - 10 * DAY, now - 8 * DAY
        cls.second, cls.expiring, cls.late = (os.path.join(cls.top, name) for name in
                                              ("second.asc", "expiring.asc", "late.asc"))
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda key: harness.make_key(*key), [
                (cls.second, "a second rebuilder"), (cls.expiring, "expiring", "", cls.made, "2d"),
                (cls.late, "expiring late", "", cls.made)]))
        cls.subkey_key, cls.subkey = cls.key_with_a_signing_subkey(os.path.join(cls.top, "subkey.asc"))
        cls.lines = shipped_lines(harness.SIGNED_RELEASE_DIR)
        cls.good = os.path.join(cls.top, "good")
        attestation_by_hand(cls.good, OTHER_KEY, cls.lines)

    @staticmethod
    def key_with_a_signing_subkey(path):
        """A key file whose primary key certifies and whose subkey signs;
        the subkey's fingerprint."""
        with harness.gpg_home() as gpg:
            subprocess.run([*gpg, "--passphrase", "", "--quick-gen-key", "subkey <tests@example.org>", "ed25519",
                            "cert", "never"], check=True, capture_output=True)
            listing = subprocess.run([*gpg, "--with-colons", "--list-keys"], capture_output=True, text=True,
                                     check=True).stdout
            primary = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
            subprocess.run([*gpg, "--passphrase", "", "--quick-add-key", primary, "ed25519", "sign", "never"],
                           check=True, capture_output=True)
            listing = subprocess.run([*gpg, "--with-colons", "--list-keys"], capture_output=True, text=True,
                                     check=True).stdout
            with open(path, "wb") as f:
                f.write(subprocess.run([*gpg, "--armor", "--export-secret-keys"], check=True,
                                       capture_output=True).stdout)
        return path, [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")][1]

    def keyring(self, *files):
        return harness.public_keyring(os.path.join(self.top, f"keyring-{len(os.listdir(self.top))}.gpg"), *files)

    def release(self, source=None, change=None):
        """A copy of the release, alone, changed as change says."""
        copy = copy_with_sums(source or harness.SIGNED_RELEASE_DIR, self.top, f"release-{len(os.listdir(self.top))}")
        if change:
            change(copy)
        return copy

    def check(self, cases, attestations=None, keyring=None):
        """Each case (what, release, options, status, what verify says)
        run at once, with the attestations (by default one good one, by
        OTHER_KEY) and the keyring given, --require 1 unless the options
        say; each result, by what."""
        check = ["--attestations", attestations or self.good, "--keyring", keyring or self.keyring(OTHER_KEY)]
        results = verify_all([((release, *options, *check, *([] if "--require" in options else ["--require", "1"])),
                                {}) for _, release, options, _, _ in cases])
        for (what, _, _, status, said), result in zip(cases, results):
            with self.subTest(what):
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for words in [said] if isinstance(said, str) else said:
                    self.assertIn(words, result.stdout + result.stderr)
                self.assertNotIn("building", result.stderr)
        return dict(zip((case[0] for case in cases), results))

    def test_a_revoked_or_expired_maker_s_key_counts_only_where_sqv_would_take_it(self):
        revoked = self.keyring(SIGNING_KEY, harness.revocation(SIGNING_KEY))
        expiring, late = harness.key_fingerprint(self.expiring), harness.key_fingerprint(self.late)

        def revoked_in_its_keyring(release):
            shutil.copy(revoked, os.path.join(release, SIGNED_FILES["keyring"]))

        # A release signed before its key expired, and one signed after.
        early_release = self.release(RELEASE_DIR, lambda copy: signed_by_hand(copy, self.expiring, self.made + DAY))
        late_release = self.release(RELEASE_DIR, lambda copy: signed_by_hand(copy, self.late, self.made + 5 * DAY,
                                                                                self.expired_at))
        in_its_keyring = self.release(change=revoked_in_its_keyring)
        revoked_since = f"the key {self.maker} was revoked on "
        cases = [
            ("revoked, the revocation in the release's keyring", in_its_keyring, ["--key", self.maker], 1,
             [f"{SIGNED_FILES['checksums_signature']}: no signature that counts", revoked_since]),
            ("revoked, the revocation in the user's keyring alone", harness.SIGNED_RELEASE_DIR,
             ["--key", self.maker, "--maker-keyring", revoked], 1, revoked_since),
            ("expired, signed before", early_release, ["--key", expiring], 1,
             f"the key {expiring} expired on {time.strftime('%Y-%m-%d', time.gmtime(self.made + 2 * DAY))}"),
            ("expired, signed before, --allow-expired", early_release, ["--key", expiring, "--allow-expired"], 0,
             f"before the key {expiring} expired on "),
            ("expired, signed after, --allow-expired", late_release, ["--key", late, "--allow-expired"], 1,
             f"the key {late} expired on {time.strftime('%Y-%m-%d', time.gmtime(self.expired_at))}"),
        ]
        results = self.check(cases)
        # Where verify refuses a revoked key, or a key that had expired
        # when it signed, so does the README's check with sqv.
        for what, keyring, release in ((cases[0][0], os.path.join(in_its_keyring, SIGNED_FILES["keyring"]),
                                        in_its_keyring), (cases[1][0], revoked, harness.SIGNED_RELEASE_DIR),
                                       (cases[4][0], os.path.join(late_release, SIGNED_FILES["keyring"]),
                                        late_release)):
            with self.subTest(what, checker="sqv"):
                self.assertEqual(results[what].returncode, 1)
                self.assertNotEqual(sqv(keyring, os.path.join(release, "SHA256SUMS.asc"),
                                        os.path.join(release, "SHA256SUMS")).returncode, 0)
        refusal = results[cases[0][0]].stderr.splitlines()[-1]
        self.assertRegex(refusal, rf"^verify: no signature that counts in [^\n]*: {revoked_since}"
                                  r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_a_revoked_or_expired_rebuilder_s_attestation_is_not_counted(self):
        expiring = os.path.join(self.top, "expiring-attestation")
        name = attestation_by_hand(expiring, self.expiring, self.lines, at=self.made + DAY)
        attestation = os.path.basename(self.attestation_of(OTHER_KEY))
        revoked = self.keyring(OTHER_KEY, harness.revocation(OTHER_KEY))
        with self.subTest("revoked"):
            self.check([("revoked", harness.SIGNED_RELEASE_DIR, ["--key", self.maker], 1,
                         [f"{attestation}: the key {self.other} was revoked on ",
                          "verify: 0 attestations by distinct keys"])], keyring=revoked)
            self.assertNotEqual(sqv(revoked, os.path.join(self.good, f"{attestation}.asc"),
                                    os.path.join(self.good, attestation)).returncode, 0)
        keyring = self.keyring(self.expiring)
        self.check([("expired", harness.SIGNED_RELEASE_DIR, [], 1, f"{name}: the key "
                     f"{harness.key_fingerprint(self.expiring)} expired on "),
                    ("expired, signed before, --allow-expired", harness.SIGNED_RELEASE_DIR, ["--allow-expired"], 0,
                     f"{name}: attested by the key")], attestations=expiring, keyring=keyring)

    def attestation_of(self, key):
        return os.path.join(self.good, f"{harness.key_fingerprint(key)}.SHA256SUMS")

    def test_a_release_signed_by_the_maker_s_old_and_new_keys_passes_with_either(self):
        two = harness.TWO_KEYS_RELEASE_DIR
        new_alone = self.keyring(NEW_KEY)
        self.check([
            ("the old key pinned", two, ["--key", self.maker], 0,
             [f"signed with the key {self.maker}, the one that --key names",
              f"by the key {self.new}, which --key does not name: not counted"]),
            ("the new key pinned", two, ["--key", self.new], 0, f"signed with the key {self.new}, the one"),
            ("both pinned", two, ["--key", self.new, "--key", self.maker], 0,
             f"signed with the keys {', '.join(sorted((self.maker, self.new)))}, the ones that --key names"),
            ("the new key alone in the user's keyring", two, ["--maker-keyring", new_alone], 0,
             [f"signed with the key {self.new} of {new_alone}, which --maker-keyring names",
              "by a key that the keyring does not hold: not counted"]),
            ("the old key pinned, the new alone in the user's keyring", two,
             ["--maker-keyring", new_alone, "--key", self.maker], 1,
             f"signed with the key {self.new}, not with {self.maker}, the key that --key names"),
        ])

    def test_an_attestation_that_does_not_hold_is_named_and_not_counted_and_n_good_ones_pass(self):
        def directory(*files):
            """A directory of attestations: the good ones named, and the
            others that files add (name -> how)."""
            path = os.path.join(self.top, f"attestations-{len(os.listdir(self.top))}")
            os.makedirs(path)
            for key, name in files:
                if isinstance(key, str):
                    attestation_by_hand(path, key, self.lines, name=name)
                else:
                    key(path, name)
            return path

        def junk(path, name):
            with open(os.path.join(path, name), "w", encoding="utf-8") as f:
                f.write("\n".join(self.lines) + "\n")
            with open(os.path.join(path, f"{name}.asc"), "w", encoding="utf-8") as f:
                f.write("not a signature\n")

        def unreadable(path, name):
            attestation_by_hand(path, OTHER_KEY, self.lines, name=name)
            os.remove(os.path.join(path, f"{name}.asc"))
            os.symlink("/no/such/file", os.path.join(path, f"{name}.asc"))

        keyring = self.keyring(OTHER_KEY, self.second, SIGNING_KEY)
        cases = [
            ("a junk file beside two good ones", directory((OTHER_KEY, "a.SHA256SUMS"), (self.second, "b.SHA256SUMS"),
                                                           (junk, "junk.SHA256SUMS")),
             ["--require", "2"], 0, ["junk.SHA256SUMS: no signature that gpgv reads", "(1 not counted, above)"]),
            ("an unreadable signature beside two good ones",
             directory((OTHER_KEY, "a.SHA256SUMS"), (self.second, "b.SHA256SUMS"), (unreadable, "c.SHA256SUMS")),
             ["--require", "2"], 0, "c.SHA256SUMS: its signature cannot be read: No such file or directory: "
                                    "not counted"),
            ("a junk file beside one good one", directory((OTHER_KEY, "a.SHA256SUMS"), (junk, "junk.SHA256SUMS")),
             ["--require", "2"], 1, [f"verify: 1 attestation by a key of {keyring} names the release's files and "
                                     "digests, of the 2 required; not counted: junk.SHA256SUMS: no signature"]),
            ("the maker's own beside one good one",
             directory((OTHER_KEY, "a.SHA256SUMS"), (SIGNING_KEY, "maker.SHA256SUMS")), ["--require", "2"], 1,
             f"maker.SHA256SUMS: by the key {self.maker}, which signed the release: the maker's, not a "
             "rebuilder's: not counted"),
            ("a tree by version and rebuilder",
             directory((OTHER_KEY, "1.3.0/alice/all.SHA256SUMS"), (self.second, "1.3.0/bob/all.SHA256SUMS")),
             ["--require", "2"], 0, [f"1.3.0/alice/all.SHA256SUMS: attested by the key {self.other}",
                                     "1.3.0/bob/all.SHA256SUMS: attested by the key",
                                     "verify: 2 attestations by distinct keys"]),
        ]
        results = verify_all([((harness.SIGNED_RELEASE_DIR, "--key", self.maker, "--attestations", attestations,
                                "--keyring", keyring, *options), {}) for _, attestations, options, _, _ in cases])
        for (what, _, _, status, said), result in zip(cases, results):
            with self.subTest(what):
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for words in [said] if isinstance(said, str) else said:
                    self.assertIn(words, result.stdout + result.stderr)

    def test_each_form_of_key_is_taken_or_refused_in_one_line(self):
        groups = [self.maker[i:i + 4] for i in range(0, 40, 4)]
        subkey_release = os.path.join(self.top, "subkey-release")
        shutil.copytree(RELEASE_DIR, subkey_release)
        signing = subprocess.run([harness.SIGN, "--signing-key", self.subkey_key, subkey_release],
                                 capture_output=True, text=True, check=False)
        self.assertEqual(signing.returncode, 0, signing.stderr)
        primary = harness.key_fingerprint(self.subkey_key)
        taken = [
            ("0x before it", f"0x{self.maker}"),
            ("spaces between groups, as gpg --fingerprint shows it", " ".join(groups[:5]) + "  " + " ".join(groups[5:])),
            ("a tab between groups", "\t".join(groups)),
            ("lower case", self.maker.lower()),
        ]
        self.check([(what, harness.SIGNED_RELEASE_DIR, ["--key", key], 0,
                     f"signed with the key {self.maker}, the one that --key names") for what, key in taken]
                   + [("a signing subkey's fingerprint", subkey_release, ["--key", self.subkey], 0,
                       f"signed with the key {primary}, the one that --key names")])
        for what, key in (("a 16-digit key id", self.maker[-16:]), ("an 8-digit key id", self.maker[-8:])):
            with self.subTest(what):
                result = verify(harness.SIGNED_RELEASE_DIR, "--key", key)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(result.stderr, f"verify: --key {key} is a key id, not a whole fingerprint, which "
                                                "alone names one key: give the key's whole fingerprint, 40 hex "
                                                "digits, as gpg --fingerprint shows it\n")

    def test_a_keyring_that_cannot_be_read_is_named_in_one_line(self):
        def broken(release):
            with open(os.path.join(release, SIGNED_FILES["keyring"]), "w", encoding="utf-8") as f:
                f.write("not a keyring\n")
        for what, release, options, said in (
                ("the release's", self.release(change=broken), [],
                 f"/{SIGNED_FILES['keyring']}, the keyring that came with the release, holds no OpenPGP key that "
                 "gpg can read"),
                ("--keyring", harness.SIGNED_RELEASE_DIR,
                 ["--attestations", self.good, "--keyring", "/no/such/keyring.gpg", "--require", "1"],
                 "verify: --keyring /no/such/keyring.gpg holds no OpenPGP key that gpg can read"),
                ("--maker-keyring", harness.SIGNED_RELEASE_DIR, ["--maker-keyring", "/no/such/keyring.gpg"],
                 "verify: --maker-keyring /no/such/keyring.gpg holds no OpenPGP key that gpg can read")):
            with self.subTest(what):
                result = verify(release, *options)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(said, result.stderr)


class InterruptTest(unittest.TestCase):
    def test_a_rebuild_that_attests_ended_by_a_signal_leaves_nothing(self):
        """verify --attest ended while the sandboxed build runs, as a
        terminal's Ctrl-C or hang-up or a job's end signals every process
        of it: neither its copy of the key nor the rebuild nor the
        sandbox's files are left, nor a process of its session or one that
        names its TMPDIR; the status is 130, 143 or 129, by the signal."""
        later = later_release()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                temporary, output = os.path.join(top, "tmp"), os.path.join(top, "attestations")
                os.makedirs(temporary)
                os.makedirs(output)
                with subprocess.Popen([VERIFY, "--attest", OTHER_KEY, "--output", output, later],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      text=True, env={**os.environ, "TMPDIR": temporary},
                                      start_new_session=True) as run:
                    said = []
                    for line in run.stderr:
                        said.append(line)
                        if "Building CXX object" in line:
                            os.killpg(run.pid, number)
                            break
                    said.append(run.stderr.read())
                    status = run.wait()
                harness.wait_for_the_session(run.pid, 120)
                self.assertEqual(status, 128 + number, "".join(said)[-5000:])
                self.assertEqual((os.listdir(temporary), os.listdir(output)), ([], []))
                self.assertEqual(harness.processes_naming(temporary), "")


# Only for script/package's release: script/test's was made on the host.
if RELEASE_IN_SYSTEM:
    class ShippedReleaseTest(unittest.TestCase):
        def test_the_release_that_ships_is_reproduced_and_verify_leaves_nothing_behind(self):
            work = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, work)
            result = verify(RELEASE_DIR, env={**os.environ, "TMPDIR": work})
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
    """A downloaded source archive whose build tries to write the caller's
    home and /tmp, to read and change the release, and to connect to the
    caller's loopback: it reaches none of them."""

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
