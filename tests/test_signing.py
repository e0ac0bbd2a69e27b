"""A release signed as script/package --signing-key signs it, with a
throw-away key of the tests' own: signing adds its files and changes none;
gpgv and sqv, as users check the download, and gpgv, as apt of Debian 12
checks a repository, find each signature good with the public key beside
it and bad for a changed file; that keyring holds the public key alone;
and a key that Debian's apt refuses is refused before anything is
signed. (apt itself, in the guests, checks the repository.)"""

import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import (OTHER_KEY, RELEASE_DIR, RELEASE_FILES, SIGNED_FILES, SIGNED_RELEASE_DIR,
                     SIGNING_KEY, SOURCE_DIR)

KEYRING = os.path.join(SIGNED_RELEASE_DIR, SIGNED_FILES["keyring"])
REPOSITORY_RELEASE = harness.FILES["repository_release"]


def files_under(top):
    return sorted(os.path.relpath(os.path.join(root, name), top) for root, _, names in os.walk(top) for name in names)


def gpg_fingerprints(key_file, secret=False):
    with tempfile.TemporaryDirectory() as home:
        gpg = ["gpg", "--homedir", home, "--batch", "--quiet"]
        subprocess.run([*gpg, "--import", key_file], check=True, capture_output=True)
        listing = subprocess.run([*gpg, "--with-colons", "--list-secret-keys" if secret else "--list-keys"],
                                 capture_output=True, text=True, check=True).stdout
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
    return listing


def sign(release, key):
    return subprocess.run([harness.sys.executable, os.path.join(SOURCE_DIR, "release", "sign.py"), release, key],
                          capture_output=True, text=True, check=False)


# Each signature, the file it signs (None: clearsigned) and the commands
# that check it.
CHECKS = [
    (SIGNED_FILES["checksums_signature"], "SHA256SUMS",
     (["gpgv", "--keyring", KEYRING], ["sqv", "--keyring", KEYRING])),
    (SIGNED_FILES["release_signature"], REPOSITORY_RELEASE, (["gpgv", "--keyring", KEYRING],)),
    (SIGNED_FILES["inrelease"], None, (["gpgv", "--keyring", KEYRING],)),
]


def checks(release):
    """((signature, checker), result) of each check of CHECKS on the
    release's files."""
    return [((signature, command[0]), subprocess.run(
        [*command, os.path.join(release, signature), *([os.path.join(release, data)] if data else [])],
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
        self.assertEqual([line.split(":")[9] for line in public.splitlines() if line.startswith("fpr:")][:1],
                         [line.split(":")[9] for line in gpg_fingerprints(SIGNING_KEY, secret=True).splitlines()
                          if line.startswith("fpr:")][:1])
        self.assertEqual(gpg_fingerprints(KEYRING, secret=True), "")
        packets = subprocess.run(["gpg", "--list-packets", KEYRING], capture_output=True, text=True,
                                 check=False).stdout
        self.assertNotIn("secret", packets)


class RefusedKeyTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.release = os.path.join(self.top, "copy", "release")
        shutil.copytree(RELEASE_DIR, self.release)
        shutil.copy(os.environ["RELEASE_JSON"], os.path.join(self.top, "copy"))

    def make_key(self, *algorithm):
        home = os.path.join(self.top, "home")
        os.makedirs(home, mode=0o700, exist_ok=True)
        gpg = ["gpg", "--homedir", home, "--batch", "--quiet"]
        subprocess.run([*gpg, "--passphrase", "", "--quick-gen-key", "weak <weak@example.org>", *algorithm],
                       check=True, capture_output=True)
        key = os.path.join(self.top, "key.asc")
        with open(key, "wb") as f:
            f.write(subprocess.run([*gpg, "--armor", "--export-secret-keys"], check=True,
                                   capture_output=True).stdout)
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
        return key

    def assert_refused(self, key, message):
        result = sign(self.release, key)
        self.assertEqual(result.returncode, 1)
        self.assertIn(message, result.stderr)
        self.assertEqual(files_under(self.release), RELEASE_FILES)

    def test_a_key_that_debian_s_apt_refuses_is_refused_before_signing(self):
        self.assert_refused(self.make_key("rsa1024", "sign", "never"), "which Debian's apt refuses")

    def test_a_weak_signing_subkey_is_refused_though_the_primary_key_is_strong(self):
        key = self.make_key("ed25519", "cert", "never")
        home = os.path.join(self.top, "home")
        gpg = ["gpg", "--homedir", home, "--batch", "--quiet"]
        fingerprint = next(line.split(":")[9] for line in subprocess.run(
            [*gpg, "--with-colons", "--list-secret-keys"], capture_output=True, text=True, check=True
        ).stdout.splitlines() if line.startswith("fpr:"))
        subprocess.run([*gpg, "--passphrase", "", "--quick-add-key", fingerprint, "rsa1024", "sign", "never"],
                       check=True, capture_output=True)
        with open(key, "wb") as f:
            f.write(subprocess.run([*gpg, "--armor", "--export-secret-keys"], check=True, capture_output=True).stdout)
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
        self.assert_refused(key, "which Debian's apt refuses")

    def test_a_file_of_two_keys_is_refused(self):
        both = os.path.join(self.top, "both.asc")
        with open(both, "wb") as f:
            for key in (SIGNING_KEY, OTHER_KEY):
                with open(key, "rb") as part:
                    f.write(part.read())
        self.assert_refused(both, "must hold one secret key, not 2")


if __name__ == "__main__":
    harness.main()
