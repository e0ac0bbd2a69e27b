"""The rules of trust: which signatures and attestations count.

A release's signatures are checked with gpgv, against the public key that
came with it; the key proves nothing by itself, so a fingerprint that its
maker publishes elsewhere (--key) names the one that must have made them.
A rebuilder's attestation counts toward --require when its signature is
good by a key of the user's keyring, and it names exactly the release's
shipped files and digests; one key's attestations count once."""

import os
import re
import subprocess
import sys
import tempfile

import make
from records import SIGNATURE_SUFFIX, ATTESTATION_SUFFIX, ChecksumsError, fail, read_checksums, same_bytes

# gpgv's status line of a good signature: the fingerprints of the key
# that made it and of that key's primary key.
VALIDSIG = re.compile(r"^\[GNUPG:\] VALIDSIG (\S+) (?:\S+ ){8}(\S+)$", re.M)


def gpgv(keyring, signature, data=None, output=None):
    """gpgv's run on a signature, with the keyring (an absolute path, which
    gpgv does not look for in ~/.gnupg)."""
    return subprocess.run(["gpgv", "--status-fd", "1", "--keyring", os.path.abspath(keyring),
                           *(["--output", output] if output else []), signature, *([data] if data else [])],
                          capture_output=True, text=True, check=False)


def signers(result):
    """The primary keys' fingerprints of the good signatures of a gpgv run."""
    if result.returncode != 0:
        return set()
    return {primary for _, primary in VALIDSIG.findall(result.stdout)}


def check_signatures(release, package, names, pinned):
    """gpgv's verdict on each signature, with the key that came with the
    release, which must be the pinned one where one is; says where the
    release is not signed. Returns the key's fingerprint, or None."""
    signed = make.signed_files(package)
    present = [name for name in signed.values() if os.path.exists(os.path.join(release, name))]
    if not present:
        if pinned:
            fail(f"the release is not signed, though --key names the key {pinned}")
        print("verify: the release is not signed: its files are checked against its SHA256SUMS alone",
              file=sys.stderr)
        return None
    if len(present) != len(signed):
        fail(f"the release is signed in part: {', '.join(sorted(set(signed.values()) - set(present)))} missing")
    keyring = os.path.join(release, signed["keyring"])
    repository_release = make.repository_release()
    if repository_release not in names:
        fail(f"{make.CHECKSUMS} names no {repository_release}, which the signatures sign")
    checks = ((signed["checksums_signature"], make.CHECKSUMS), (signed["release_signature"], repository_release),
              (signed["inrelease"], None))
    found, bad = set(), []
    with tempfile.TemporaryDirectory() as work:
        for signature, data in checks:
            content = os.path.join(work, "content")
            result = gpgv(keyring, os.path.join(release, signature), data and os.path.join(release, data), content)
            good = signers(result)
            if good and not data and not same_bytes(content, os.path.join(release, repository_release)):
                # apt takes InRelease in place of the Release beside it.
                print(f"{signature}: good signature, but of another Release than {repository_release}", flush=True)
                bad.append(signature)
                continue
            print(f"{signature}: {'good signature' if good else 'bad signature'}", flush=True)
            if good:
                found |= good
            else:
                bad.append(signature)
                print(result.stderr.rstrip(), file=sys.stderr)
    if bad:
        fail(f"bad signatures: {', '.join(bad)}")
    if pinned and found != {pinned}:
        fail(f"signed with the key {', '.join(sorted(found))}, not with {pinned}, the key that --key names")
    if len(found) != 1:
        fail(f"signed with {len(found)} keys, not one: {', '.join(sorted(found))}")
    fingerprint = found.pop()
    if pinned:
        print(f"verify: signed with the key {fingerprint}, the one that --key names", file=sys.stderr)
    else:
        print(f"verify: signed with the key {fingerprint} of {signed['keyring']}, which came with the release: "
              "compare this fingerprint with the one that its maker publishes elsewhere, and give that one to "
              "script/verify --key FINGERPRINT to have it checked", file=sys.stderr)
    return fingerprint



def check_attestations(directory, keyring_file, required, shipped):
    """At least the required number of the directory's attestations, by
    distinct keys of the keyring, name exactly the shipped files and
    digests; "NAME: attested by the key FINGERPRINT", or why not, for each."""
    if not os.path.isdir(directory):
        fail(f"--attestations {directory} is not a directory")
    names = set(os.listdir(directory))
    attestations = sorted({name.removesuffix(SIGNATURE_SUFFIX) for name in names
                           if name.endswith((ATTESTATION_SUFFIX, ATTESTATION_SUFFIX + SIGNATURE_SUFFIX))})
    counted, bad = {}, []
    with tempfile.TemporaryDirectory() as work:
        keyring = binary_keyring(keyring_file, work)
        for name in attestations:
            path = os.path.join(directory, name)
            if name not in names or name + SIGNATURE_SUFFIX not in names:
                print(f"{name}: {'no signature' if name in names else 'a signature of no attestation'}", flush=True)
                bad.append(name)
                continue
            result = gpgv(keyring, path + SIGNATURE_SUFFIX, path)
            found = signers(result)
            if not found:
                unknown = re.search(r"^\[GNUPG:\] NO_PUBKEY ", result.stdout, re.M) and not re.search(
                    r"^\[GNUPG:\] BADSIG ", result.stdout, re.M)
                print(f"{name}: {'by a key that the keyring does not hold: not counted' if unknown else 'bad signature'}",
                      flush=True)
                if not unknown:
                    bad.append(name)
                    print(result.stderr.rstrip(), file=sys.stderr)
                continue
            fingerprint = found.pop()
            try:
                attested = set(read_checksums(path))
            except ChecksumsError as error:
                print(f"{name}: by the key {fingerprint}, and not read: {error}", flush=True)
                bad.append(name)
                continue
            if attested != shipped:
                others = sorted({entry[0] for entry in attested ^ shipped})
                print(f"{name}: by the key {fingerprint}, of other files or digests than the release's: "
                      f"{', '.join(others)}", flush=True)
                bad.append(name)
            elif fingerprint in counted:
                print(f"{name}: by the key {fingerprint}, as {counted[fingerprint]}: counted once", flush=True)
            else:
                counted[fingerprint] = name
                print(f"{name}: attested by the key {fingerprint}", flush=True)
    if bad:
        fail(f"attestations that do not hold: {', '.join(bad)}")
    if len(counted) < required:
        fail(f"{len(counted)} attestations by distinct keys of {keyring_file} name the release's files and digests, "
             f"of the {required} required")
    print(f"verify: {len(counted)} attestations by distinct keys of {keyring_file} name every shipped file and its "
          f"digest, of the {required} required", file=sys.stderr)


def binary_keyring(path, work):
    """The keys of an OpenPGP keyring file, armored or not, as the one
    keyring that gpgv reads (which takes no armor)."""
    home = os.path.join(work, "gnupg")
    os.mkdir(home, 0o700)
    gpg = ["gpg", "--homedir", home, "--batch", "--quiet", "--no-permission-warning"]
    imported = subprocess.run([*gpg, "--import", path], capture_output=True, text=True, check=False)
    keys = subprocess.run([*gpg, "--export"], capture_output=True, check=False).stdout
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True, check=False)
    if not keys:
        fail(f"--keyring {path} holds no OpenPGP key: {imported.stderr.strip().splitlines()[-1:] or ''}")
    keyring = os.path.join(work, "keyring.gpg")
    with open(keyring, "wb") as f:
        f.write(keys)
    return keyring


