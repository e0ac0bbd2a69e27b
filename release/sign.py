"""Signs a release that was made, and tested, unsigned, with its maker's
OpenPGP key: a step after the reproducible build, which adds files and
changes none, so that the others are the same with or without a key.

  apt/dists/stable/InRelease      the repository's Release, clearsigned,
  apt/dists/stable/Release.gpg    and signed apart: apt reads either
  SHA256SUMS.asc                  SHA256SUMS, signed apart
  helloworld-archive-keyring.gpg  the public key, for apt's Signed-By,
                                  gpgv and sqv

release.json, beside the release's directory, names them. The secret key
is read into a keyring of gpg's that exists only while this runs, and
nothing of it but the public key is written anywhere. A key that Debian
13's apt refuses (DSA, RSA under 2048 bits) is refused here first.

Usage: sign.py RELEASE_DIR SECRET_KEY_FILE
Prints the names of the files it adds, one a line, and the key's
fingerprint on standard error.
"""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

# gpg's numbers of the public-key algorithms that may sign a release.
RSA, EDDSA, ECDSA = "1", "22", "19"
MINIMUM_RSA_BITS = 2048


class SigningError(Exception):
    pass


def run(*command):
    result = subprocess.run(command, capture_output=True, check=False)
    if result.returncode != 0:
        raise SigningError(f"{' '.join(command)} failed:\n{result.stderr.decode(errors='replace').rstrip()}")
    return result.stdout


def signing_key(gpg):
    """The fingerprint of the one secret key in the keyring, once every key
    of it that may sign (the primary key or a subkey: gpg takes the newest)
    is one that may sign a release."""
    listing = run(*gpg, "--with-colons", "--list-secret-keys").decode().splitlines()
    primaries = [line.split(":") for line in listing if line.startswith("sec:")]
    if len(primaries) != 1:
        raise SigningError(f"the key file must hold one secret key, not {len(primaries)}")
    signers = [fields for fields in (line.split(":") for line in listing if line.startswith(("sec:", "ssb:")))
               if "s" in fields[11]]
    if not signers:
        raise SigningError("the key cannot sign")
    for fields in signers:
        bits, algorithm = fields[2], fields[3]
        if algorithm not in (RSA, EDDSA, ECDSA) or algorithm == RSA and int(bits) < MINIMUM_RSA_BITS:
            raise SigningError(f"a signing key of gpg's algorithm {algorithm}, {bits} bits, which Debian's apt "
                               "refuses: make an Ed25519 one (README.md says how)")
    fingerprints = [line.split(":")[9] for line in listing if line.startswith("fpr:")]
    return fingerprints[0]


def sign(release_dir, key_file):
    with open(os.path.join(os.path.dirname(os.path.abspath(release_dir)), "release.json"), encoding="utf-8") as f:
        files = json.load(f)["files"]
    signed = {role: os.path.join(release_dir, name) for role, name in files["signed"].items()}
    home = tempfile.mkdtemp(prefix="helloworld-signing.")
    gpg = ["gpg", "--homedir", home, "--no-permission-warning", "--quiet"]
    try:
        run(*gpg, "--batch", "--import", key_file)
        fingerprint = signing_key(gpg)
        try:
            sign_files(gpg, fingerprint, os.path.join(release_dir, files["repository_release"]),
                       os.path.join(release_dir, files["checksums"]), signed)
        except BaseException:
            # A signing that fails half-way leaves none of its files.
            for path in signed.values():
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path)
            raise
        return fingerprint, sorted(files["signed"].values())
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True, check=False)
        shutil.rmtree(home, ignore_errors=True)


def sign_files(gpg, fingerprint, release, checksums, signed):
    """The signatures of the repository's Release and of SHA256SUMS, and
    the public key, at the paths that signed names by role."""
    # Without --batch, so that gpg-agent can ask for a passphrase.
    signer = [*gpg, "--local-user", fingerprint, "--digest-algo", "SHA512", "--yes"]
    run(*signer, "--clearsign", "--output", signed["inrelease"], release)
    run(*signer, "--armor", "--detach-sign", "--output", signed["release_signature"], release)
    run(*signer, "--armor", "--detach-sign", "--output", signed["checksums_signature"], checksums)
    keyring = run(*gpg, "--export", "--export-options", "export-minimal", fingerprint)
    with open(signed["keyring"], "wb") as f:
        f.write(keyring)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__[__doc__.index("Usage:"):].rstrip())
    try:
        fingerprint, added = sign(sys.argv[1], sys.argv[2])
        print("\n".join(added))
        print(f"sign: signed with the key {fingerprint}", file=sys.stderr)
    except SigningError as error:
        sys.exit(f"sign: {error}")
