"""A release signed by script/sign, as script/package --signing-key signs
it, with a throw-away key of the tests' own: signing adds its files and
changes none; gpgv and sqv, as users check the download, and gpgv, as apt
of Debian 12 checks a repository, find each signature good with the public
key beside it and bad for a changed file; every signature is made with
SHA-512; that keyring holds the public key alone; a key of a kind that
Debian's apt takes signs, and a key that it refuses is refused before
anything is signed. The key is checked before any build: a file that is
no secret signing key, and a key whose passphrase can be had neither from
a file nor from a terminal, are refused at once, in one line, by
script/sign, script/package and script/verify --attest alike; a key with
a passphrase signs with the passphrase from a file, or from the terminal,
where gpg asks once (script/package asks before it builds); the terminal
closed at that prompt leaves neither the keyring, nor its agent, nor the
prompt. A release signed with two keys holds a signature by each in each
file and both public keys; sqv and this host's apt (Debian 12's) take it
with either key alone, and apt refuses it with another; a copy of the
release's directory, alone, is signed, and a directory that is no release
refused in one line; of several keys each is checked, a public key alone
among them or one key twice refused, and with a passphrase file beside
them each signs. (apt itself, in the guests, checks and installs from
the repository.)"""

import concurrent.futures
import fcntl
import filecmp
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from harness import (NEW_KEY, OTHER_KEY, PASSPHRASE_FILE, PASSPHRASE_KEY, RELEASE_DIR, RELEASE_FILES, SIGN, SIGNED_FILES,
                     SIGNED_RELEASE_DIR, SIGNING_KEY, SOURCE_DIR)

KEYRING = os.path.join(SIGNED_RELEASE_DIR, SIGNED_FILES["keyring"])
REPOSITORY_RELEASE = harness.FILES["repository_release"]
SCRIPT_DIR = os.path.join(SOURCE_DIR, "script")
# gpg's number of the digest algorithm SHA-512 (RFC 4880, 9.4).
SHA512 = 10


def files_under(top):
    return sorted(os.path.relpath(os.path.join(root, name), top) for root, _, names in os.walk(top) for name in names)


def gpg_fingerprints(key_file, secret=False):
    with harness.gpg_home() as gpg:
        subprocess.run([*gpg, "--import", key_file], check=True, capture_output=True)
        return subprocess.run([*gpg, "--with-colons", "--list-secret-keys" if secret else "--list-keys"],
                              capture_output=True, text=True, check=True).stdout


def sign(release, key, *options, stdin=subprocess.DEVNULL):
    """script/sign, without a terminal: in a session of its own, standard
    input empty."""
    return subprocess.run([SIGN, "--signing-key", key, *options, release], capture_output=True, text=True,
                          stdin=stdin, start_new_session=True, timeout=60, check=False)


# What gpg's prompt (pinentry) shows on the terminal.
PROMPT = b"Please enter the passphrase"


def on_a_terminal(command, at_prompt, temporary, timeout=120):
    """Runs the command in a session of its own whose controlling terminal
    is a new pseudo-terminal, TMPDIR the directory temporary; each time
    gpg's prompt appears, at_prompt(master) types on the terminal, or
    returns True to close it, as a user closes a terminal's window.
    Returns the status and all that the command wrote."""
    master, slave = pty.openpty()

    def on_the_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    with subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, preexec_fn=on_the_terminal,
                          env={**os.environ, "TERM": "vt100", "TMPDIR": temporary}) as process:
        os.close(slave)
        transcript, prompts = b"", 0
        deadline = time.monotonic() + timeout
        try:
            while master is not None:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{command[0]} still ran after {timeout} s:\n{transcript[-3000:]!r}")
                if not select.select([master], [], [], 1)[0]:
                    continue
                try:
                    data = os.read(master, 4096)
                except OSError:  # EIO: every holder of the terminal is gone
                    data = b""
                transcript += data
                if not data or transcript.count(PROMPT) > prompts and at_prompt(master):
                    os.close(master)
                    master = None
                prompts = transcript.count(PROMPT)
            status = process.wait(timeout=timeout)
            # The rest of its session, which a hang-up leaves cleaning up.
            harness.wait_for_the_session(process.pid, deadline - time.monotonic())
            return status, transcript.decode(errors="replace")
        finally:
            if master is not None:
                os.close(master)
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)


def release_copy(top):
    """A copy of the unsigned release with its release.json, to sign."""
    release = os.path.join(top, "copy", "release")
    shutil.copytree(RELEASE_DIR, release)
    shutil.copy(os.environ["RELEASE_JSON"], os.path.join(top, "copy"))
    return release


# Each signature, the file it signs (None: clearsigned) and the commands
# that check it.
CHECKS = [
    (SIGNED_FILES["checksums_signature"], "SHA256SUMS",
     (["gpgv", "--keyring", KEYRING], ["sqv", "--keyring", KEYRING])),
    (SIGNED_FILES["release_signature"], REPOSITORY_RELEASE, (["gpgv", "--keyring", KEYRING],)),
    (SIGNED_FILES["inrelease"], None, (["gpgv", "--keyring", KEYRING],)),
]


def checks(release, keyring=KEYRING):
    """((signature, checker), result) of each check of CHECKS on the
    release's files."""
    return [((signature, command[0]), subprocess.run(
        [*(keyring if part == KEYRING else part for part in command), os.path.join(release, signature),
         *([os.path.join(release, data)] if data else [])],
        capture_output=True, text=True, check=False))
        for signature, data, commands in CHECKS for command in commands]


class SignedReleaseTest(unittest.TestCase):
    def test_signing_adds_its_files_and_changes_none(self):
        self.assertEqual(files_under(SIGNED_RELEASE_DIR), sorted([*RELEASE_FILES, *SIGNED_FILES.values()]))
        _, mismatch, errors = filecmp.cmpfiles(RELEASE_DIR, SIGNED_RELEASE_DIR, RELEASE_FILES, shallow=False)
        self.assertEqual((mismatch, errors), ([], []))

    def test_each_signature_is_good_with_the_key_beside_it(self):
        for (signature, checker), result in checks(SIGNED_RELEASE_DIR):
            with self.subTest(signature, checker=checker):
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_signature_is_made_with_sha_512(self):
        for signature, _, _ in CHECKS:
            with self.subTest(signature):
                with open(os.path.join(SIGNED_RELEASE_DIR, signature), encoding="utf-8") as f:
                    text = f.read()
                # gpg lists the packets of the signature, not of the
                # clearsigned text before it.
                with harness.gpg_home() as gpg:
                    packets = subprocess.run([*gpg, "--list-packets"], capture_output=True, text=True, check=False,
                                             input=text[text.index("-----BEGIN PGP SIGNATURE"):]).stdout
                self.assertEqual(re.findall(r"\bdigest algo (\d+),", packets), [str(SHA512)], packets)

    def test_each_signature_is_bad_for_a_changed_file(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        changed = os.path.join(top, "release")
        shutil.copytree(SIGNED_RELEASE_DIR, changed)
        for name in ("SHA256SUMS", REPOSITORY_RELEASE, SIGNED_FILES["inrelease"]):
            with open(os.path.join(changed, name), "r+b") as f:
                text = f.read()
                f.seek(0)
                f.write(text.replace(b"helloworld", b"helloworle", 1))
        for (signature, checker), result in checks(changed):
            with self.subTest(signature, checker=checker):
                self.assertNotEqual(result.returncode, 0, result.stdout)

    def test_the_keyring_holds_the_signing_key_s_public_key_alone(self):
        public = gpg_fingerprints(KEYRING)
        # The signing key and its subkeys, and no other key.
        self.assertEqual([line.split(":")[9] for line in public.splitlines() if line.startswith("fpr:")],
                         [line.split(":")[9] for line in gpg_fingerprints(SIGNING_KEY, secret=True).splitlines()
                          if line.startswith("fpr:")])
        self.assertEqual(gpg_fingerprints(KEYRING, secret=True), "")
        with harness.gpg_home() as gpg:
            packets = subprocess.run([*gpg, "--list-packets", KEYRING], capture_output=True, text=True,
                                     check=False).stdout
        self.assertNotIn("secret", packets)

    def test_a_key_with_a_passphrase_signs_with_the_passphrase_from_a_file(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        release = release_copy(top)
        result = sign(release, PASSPHRASE_KEY, "--passphrase-file", PASSPHRASE_FILE)
        self.assertEqual((result.returncode, result.stdout.split()), (0, sorted(SIGNED_FILES.values())),
                         result.stderr)
        self.assertEqual(files_under(release), sorted([*RELEASE_FILES, *SIGNED_FILES.values()]))
        self.assertEqual(harness.key_fingerprint(os.path.join(release, SIGNED_FILES["keyring"])),
                         harness.key_fingerprint(PASSPHRASE_KEY))
        for (signature, checker), check in checks(release, os.path.join(release, SIGNED_FILES["keyring"])):
            with self.subTest(signature, checker=checker):
                self.assertEqual(check.returncode, 0, check.stderr)


def apt_update(repository, keyring, top):
    """apt-get update of this host's apt (Debian 12's), in directories of
    its own under top, from the repository with the keyring alone in
    Signed-By: it reads InRelease only where a signature by that key
    counts."""
    for directory in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(top, directory), exist_ok=True)
    sources = os.path.join(top, "sources.list")
    with open(sources, "w", encoding="utf-8") as f:
        f.write(f"deb [signed-by={keyring}] file://{repository} stable main\n")
    return subprocess.run(["apt-get", "-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=/nonexistent",
                           "-o", f"Dir::State::Lists={top}/lists", "-o", f"Dir::Cache={top}/cache",
                           "-o", "APT::Architecture=armel", "-o", "APT::Architectures::=armel",
                           # The tests' own directories, which apt's own user cannot reach.
                           "-o", "APT::Sandbox::User=root", "-o", "Debug::NoLocking=1", "update"],
                          capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL, timeout=120)


class TwoKeysTest(unittest.TestCase):
    """A release that script/sign signed with two keys, as a maker signs
    while it moves to a new key: each signature file holds a signature by
    each, the keyring beside them both public keys; the README's checks
    pass with that keyring, sqv and apt with either key alone, and apt
    refuses it with another key alone."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.keys = [harness.key_fingerprint(key) for key in (SIGNING_KEY, NEW_KEY)]

    def test_each_signature_is_by_each_key_and_the_keyring_holds_both(self):
        release = harness.TWO_KEYS_RELEASE_DIR
        keyring = os.path.join(release, SIGNED_FILES["keyring"])
        self.assertEqual(sorted(line.split(":")[9] for line in gpg_fingerprints(keyring).splitlines()
                                if line.startswith("fpr:")), sorted(self.keys))
        for (signature, checker), result in checks(release, keyring):
            with self.subTest(signature, checker=checker):
                self.assertEqual(result.returncode, 0, result.stderr)
        for signature, data, _ in CHECKS:
            with self.subTest(signature):
                status = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring,
                                         os.path.join(release, signature),
                                         *([os.path.join(release, data)] if data else [])],
                                        capture_output=True, text=True, check=False).stdout
                self.assertEqual(sorted(re.findall(r"^\[GNUPG:\] VALIDSIG (\S+) ", status, re.M)),
                                 sorted(self.keys), status)

    def test_sqv_and_apt_take_it_with_either_key_alone_and_apt_refuses_another(self):
        release = harness.TWO_KEYS_RELEASE_DIR
        for key, takes in ((SIGNING_KEY, True), (NEW_KEY, True), (OTHER_KEY, False)):
            with self.subTest(os.path.basename(key)):
                top = os.path.join(self.top, os.path.basename(key))
                keyring = harness.public_keyring(os.path.join(self.top, f"{os.path.basename(key)}.gpg"), key)
                checked = subprocess.run(["sqv", "--keyring", keyring, os.path.join(release, "SHA256SUMS.asc"),
                                          os.path.join(release, "SHA256SUMS")], capture_output=True, text=True,
                                         check=False)
                self.assertEqual(checked.returncode == 0, takes, checked.stderr)
                update = apt_update(os.path.join(release, "apt"), keyring, top)
                said = update.stdout + update.stderr
                if takes:
                    self.assertEqual(update.returncode, 0, said)
                    self.assertNotRegex(said, r"(?m)^(W|E):")
                    self.assertTrue(any(name.endswith("_InRelease") for name in os.listdir(os.path.join(top, "lists"))),
                                    said)
                else:
                    self.assertIn("is not signed", said)
                    self.assertFalse(any(name.endswith("_InRelease") for name in
                                         os.listdir(os.path.join(top, "lists"))), said)

    def test_a_copy_of_the_release_s_directory_alone_is_signed_with_two_keys(self):
        """A copy with a file more, which SHA256SUMS does not name: signed
        as the release, that file named as not signed."""
        release = os.path.join(self.top, "elsewhere")
        shutil.copytree(RELEASE_DIR, release)
        os.makedirs(os.path.join(release, "added"))
        with open(os.path.join(release, "added", "notes.txt"), "w", encoding="utf-8") as f:
            f.write("not the maker's\n")
        result = sign(release, SIGNING_KEY, "--signing-key", NEW_KEY)
        self.assertEqual((result.returncode, result.stdout.split()), (0, sorted(SIGNED_FILES.values())),
                         result.stderr)
        self.assertIn(f"signed with the keys {', '.join(self.keys)}", result.stderr)
        self.assertIn("sign: added/notes.txt: not named by SHA256SUMS, not signed\n", result.stderr)
        self.assertEqual(files_under(release), sorted([*RELEASE_FILES, *SIGNED_FILES.values(), "added/notes.txt"]))

    def test_a_directory_that_is_no_release_is_refused_in_one_line(self):
        result = sign(self.top, SIGNING_KEY)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, f"sign: no SHA256SUMS in {self.top}: give the directory of a release "
                                        "that script/package made\n")


class TerminalPassphraseTest(unittest.TestCase):
    """A key with a passphrase, given on the terminal that gpg asks on (a
    pseudo-terminal of the test's own); or the terminal hung up at the
    prompt, when the keyring, its copy of the secret key and its agent
    must go with the command."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.temporary = os.path.join(self.top, "tmp")
        os.makedirs(self.temporary)
        with open(PASSPHRASE_FILE, "rb") as f:
            self.passphrase = f.read().strip()

    def assert_nothing_left(self):
        self.assertEqual(os.listdir(self.temporary), [])
        self.assertEqual(harness.processes_naming(self.temporary), "")

    def test_sign_asks_once_and_signs(self):
        release = release_copy(self.top)
        prompts = []

        def answer(terminal):
            prompts.append(1)
            os.write(terminal, self.passphrase + b"\r")
        status, transcript = on_a_terminal([SIGN, "--signing-key", PASSPHRASE_KEY, release], answer, self.temporary)
        self.assertEqual((status, len(prompts)), (0, 1), transcript[-3000:])
        self.assertEqual(files_under(release), sorted([*RELEASE_FILES, *SIGNED_FILES.values()]))
        for (signature, checker), check in checks(release, os.path.join(release, SIGNED_FILES["keyring"])):
            with self.subTest(signature, checker=checker):
                self.assertEqual(check.returncode, 0, check.stderr)
        self.assert_nothing_left()

    def hang_up_at_the_prompt(self, command, tree=None):
        """The terminal closed at gpg's prompt; whether the tree had a
        build then."""
        built_at_prompt, agents = [], []

        def hang_up(terminal):
            built_at_prompt.append(tree is not None and os.path.exists(os.path.join(tree, "build")))
            agents.extend(int(line.split()[0]) for line in
                          harness.processes_naming(f"gpg-agent --homedir {self.temporary}/", 0).splitlines())
            return True
        status, transcript = on_a_terminal(command, hang_up, self.temporary)
        self.assertNotEqual(status, 0, transcript[-3000:])
        self.assertEqual(len(built_at_prompt), 1, transcript[-3000:])
        self.assert_nothing_left()
        # The agent's session, where the prompt runs: left without its
        # terminal, the prompt would spin until its own time-out, a minute.
        self.assertEqual(len(agents), 1, agents)
        harness.wait_for_the_session(agents[0], 30)
        return built_at_prompt[0]

    def test_a_hang_up_at_sign_s_prompt_leaves_nothing(self):
        self.hang_up_at_the_prompt([SIGN, "--signing-key", PASSPHRASE_KEY, release_copy(self.top)])

    def test_package_asks_before_it_builds_and_a_hang_up_there_leaves_nothing(self):
        ids = subprocess.run([harness.IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
        if ids.returncode != 0:
            self.skipTest(f"script/package refuses first here: {ids.stderr.strip()}")
        tree = harness.copy_of_the_sources(self.top)
        self.assertFalse(self.hang_up_at_the_prompt([os.path.join(tree, "script", "package"), "--signing-key",
                                                     PASSPHRASE_KEY], tree), "script/package built before it asked")


class PackageEndedTest(unittest.TestCase):
    def test_package_ended_by_a_signal_after_the_key_is_ready_leaves_no_keyring(self):
        """script/package with a key unlocked, ended while CMake configures
        its build (in a copy of the tree) by Ctrl-C, SIGTERM or a hang-up:
        the keyring, its copy of the key and its agent go."""
        ids = subprocess.run([harness.IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
        if ids.returncode != 0:
            self.skipTest(f"script/package refuses first here: {ids.stderr.strip()}")
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                temporary = os.path.join(top, "tmp")
                os.makedirs(temporary)
                tree = harness.copy_of_the_sources(top)
                with subprocess.Popen([os.path.join(tree, "script", "package"), "--signing-key", PASSPHRASE_KEY,
                                       "--passphrase-file", PASSPHRASE_FILE], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                      env={**os.environ, "TMPDIR": temporary}, start_new_session=True) as run:
                    said = []
                    for line in run.stderr:
                        said.append(line)
                        # CMake's first line: the build has begun.
                        if line.startswith("Preset CMake variables"):
                            os.killpg(run.pid, number)
                            break
                    said.append(run.stderr.read())
                    status = run.wait()
                harness.wait_for_the_session(run.pid, 120)
                self.assertIn("is ready to sign", "".join(said))
                self.assertNotEqual(status, 0, "".join(said)[-3000:])
                self.assertEqual(os.listdir(temporary), [])
                self.assertEqual(harness.processes_naming(temporary), "")


class KeyKindTest(unittest.TestCase):
    """Which keys sign: those that Debian 13's apt takes, and none other,
    whether the weak key is the primary key or a signing subkey. RSA 2048,
    NIST P-256 and an Ed25519 key with an Ed25519 signing subkey sign; RSA
    2016 (gpg makes RSA keys of multiples of 32 bits: the largest under
    2048), RSA 1024, DSA, an Ed25519 key whose signing subkey is RSA 1024,
    and a file of two keys are refused before anything is signed."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)

    @staticmethod
    def key(path, *algorithm, subkey=None):
        """A key file of the algorithm, with a signing subkey of another
        where one is named."""
        with harness.gpg_home() as gpg:
            subprocess.run([*gpg, "--passphrase", "", "--quick-gen-key", "a key <key@example.org>", *algorithm],
                           check=True, capture_output=True)
            if subkey:
                fingerprint = next(line.split(":")[9] for line in subprocess.run(
                    [*gpg, "--with-colons", "--list-secret-keys"], capture_output=True, text=True, check=True
                ).stdout.splitlines() if line.startswith("fpr:"))
                subprocess.run([*gpg, "--passphrase", "", "--quick-add-key", fingerprint, subkey, "sign", "never"],
                               check=True, capture_output=True)
            with open(path, "wb") as f:
                f.write(subprocess.run([*gpg, "--armor", "--export-secret-keys"], check=True,
                                       capture_output=True).stdout)
        return path

    def test_keys_that_debian_s_apt_takes_sign_and_others_are_refused_before_signing(self):
        # gpg makes RSA keys of a multiple of 32 bits: 2016 is the largest
        # under 2048 that it makes.
        cases = [
            (("rsa2048", "sign", "never"), None, True),
            (("rsa2016", "sign", "never"), None, False),
            (("rsa1024", "sign", "never"), None, False),
            (("dsa2048", "sign", "never"), None, False),
            (("nistp256", "sign", "never"), None, True),
            (("ed25519", "cert", "never"), "rsa1024", False),
            (("ed25519", "cert", "never"), "ed25519", True),
        ]
        work = [(release_copy(os.path.join(self.top, str(number))), os.path.join(self.top, f"{number}.asc"))
                for number in range(len(cases))]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda case, paths: sign(paths[0], self.key(paths[1], *case[0], subkey=case[1])),
                                    cases, work))
        for (algorithm, subkey, signs), (release, _), result in zip(cases, work, results):
            with self.subTest(algorithm[0], subkey=subkey):
                if signs:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(files_under(release), sorted([*RELEASE_FILES, *SIGNED_FILES.values()]))
                else:
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertIn("which Debian's apt refuses", result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertEqual(files_under(release), RELEASE_FILES)

    def test_a_file_of_two_keys_is_refused(self):
        both = os.path.join(self.top, "both.asc")
        with open(both, "wb") as f:
            for key in (SIGNING_KEY, OTHER_KEY):
                with open(key, "rb") as part:
                    f.write(part.read())
        release = release_copy(self.top)
        result = sign(release, both)
        self.assertEqual(result.returncode, 1)
        self.assertIn("must hold one secret key, not 2", result.stderr)
        self.assertEqual(files_under(release), RELEASE_FILES)


class KeyCheckedBeforeAnyBuildTest(unittest.TestCase):
    """A file that is no secret signing key, and a key whose passphrase can
    be had neither from a file nor from a terminal, refused in one line,
    at once: before script/package builds (in a copy of the tree), before
    script/verify rebuilds, before script/sign signs. The faults: a public
    key alone, an empty file, a file that is no key, a key with a
    passphrase and neither terminal nor file, and a wrong passphrase."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)

    def faulty_keys(self):
        """The key file of each fault, and what the refusal says."""
        public, empty, not_a_key, wrong = (os.path.join(self.top, name) for name in
                                           ("public.asc", "empty", "not-a-key", "wrong-passphrase"))
        harness.public_keyring(public, SIGNING_KEY)
        open(empty, "wb").close()
        with open(not_a_key, "w", encoding="utf-8") as f:
            f.write("a signing key\n")
        with open(wrong, "w", encoding="utf-8") as f:
            f.write("not the passphrase\n")
        return [
            ("a public key alone", [public], "holds a public key alone, which cannot sign"),
            ("an empty file", [empty], "is empty"),
            ("not a key", [not_a_key], "is not an OpenPGP key"),
            ("a passphrase, and neither terminal nor file", [PASSPHRASE_KEY],
             "which needs its passphrase, and there is no terminal to ask for it on: "
             "give it in a file with --passphrase-file FILE"),
            ("a wrong passphrase", [PASSPHRASE_KEY, "--passphrase-file", wrong], "Bad passphrase"),
        ]

    def assert_refused_at_once(self, result, message):
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr[-3000:])
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr[-3000:])
        self.assertIn(message, result.stderr)

    def test_sign_refuses_them_and_signs_nothing(self):
        release = release_copy(self.top)
        faults = self.faulty_keys()
        with concurrent.futures.ThreadPoolExecutor(len(faults)) as pool:
            results = list(pool.map(lambda fault: sign(release, *fault[1]), faults))
        for (fault, _, message), result in zip(faults, results):
            with self.subTest(fault):
                self.assert_refused_at_once(result, message)
        self.assertEqual(files_under(release), RELEASE_FILES)

    def test_sign_checks_each_of_several_keys_and_signs_with_each(self):
        public = harness.public_keyring(os.path.join(self.top, "public.gpg"), SIGNING_KEY)
        keys = sorted(harness.key_fingerprint(key) for key in (SIGNING_KEY, PASSPHRASE_KEY))
        cases = [
            ("a key, and one with a passphrase from a file", [SIGNING_KEY, "--signing-key", PASSPHRASE_KEY,
                                                              "--passphrase-file", PASSPHRASE_FILE], None),
            ("a key, and a public key alone", [SIGNING_KEY, "--signing-key", public],
             f"{public} holds a public key alone, which cannot sign"),
            ("one key twice", [SIGNING_KEY, "--signing-key", SIGNING_KEY],
             f"{SIGNING_KEY} holds the key {harness.key_fingerprint(SIGNING_KEY)} again"),
        ]
        releases = [release_copy(os.path.join(self.top, str(number))) for number in range(len(cases))]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda case, release: sign(release, *case[1]), cases, releases))
        for (what, _, message), release, result in zip(cases, releases, results):
            with self.subTest(what):
                if message:
                    self.assert_refused_at_once(result, message)
                    self.assertEqual(files_under(release), RELEASE_FILES)
                    continue
                self.assertEqual((result.returncode, result.stdout.split()), (0, sorted(SIGNED_FILES.values())),
                                 result.stderr)
                status = subprocess.run(["gpgv", "--status-fd", "1", "--keyring",
                                         os.path.join(release, SIGNED_FILES["keyring"]),
                                         os.path.join(release, "SHA256SUMS.asc"), os.path.join(release, "SHA256SUMS")],
                                        capture_output=True, text=True, check=False).stdout
                self.assertEqual(sorted(re.findall(r"^\[GNUPG:\] VALIDSIG (\S+) ", status, re.M)), keys, status)

    def test_package_refuses_them_before_it_builds(self):
        ids = subprocess.run([harness.IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
        if ids.returncode != 0:
            self.skipTest(f"script/package refuses first here: {ids.stderr.strip()}")
        tree = harness.copy_of_the_sources(self.top)
        for fault, (key, *options), message in self.faulty_keys():
            with self.subTest(fault):
                result = subprocess.run([os.path.join(tree, "script", "package"), "--signing-key", key, *options],
                                        capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                        start_new_session=True, timeout=60, check=False)
                self.assert_refused_at_once(result, message)
                self.assertFalse(os.path.exists(os.path.join(tree, "build")))

    def test_verify_refuses_them_before_it_rebuilds(self):
        later = harness.later_release_or_skip(self)
        for fault, (key, *options), message in self.faulty_keys():
            with self.subTest(fault):
                output = os.path.join(self.top, "attestations")
                os.makedirs(output, exist_ok=True)
                result = subprocess.run([os.path.join(SCRIPT_DIR, "verify"), "--attest", key, *options, "--output",
                                         output, later], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                        start_new_session=True, timeout=60, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr[-3000:])
                self.assertNotIn("building", result.stderr)
                self.assertIn(message, result.stderr.splitlines()[-1])
                self.assertEqual(os.listdir(output), [])


if __name__ == "__main__":
    harness.main()
