"""Checks a release that someone made, from the directory that holds its
files: each is the one that SHA256SUMS names, and the release's own source
archive, built in a release system of the Debian release that its record
names (script/in-debian --release-build: sandboxed, without network, out
of reach of the host's files and of the release), gives every shipped file
again, bit for bit.

SHA256SUMS is read in every form that sha256sum -c reads: a digest in
either case, with sha256sum's text or binary marker, or its --tag form;
comment and empty lines are passed over. A line of no such form, or a
name outside the release's directory, is named, and nothing is checked.

A signed release's signatures are checked first (trust.py says which
count): "NAME: good signature", "NAME: bad signature" or "NAME: no
signature that counts" for each, and InRelease must hold the very Release
beside it. The key that came with the release proves nothing by itself:
with --key FINGERPRINT (once a key), the one that its maker publishes
elsewhere, each file's signatures must hold one by such a key; with
--maker-keyring FILE, the maker's keys are the file's, as the user holds
them, not the release's; without either, the key's fingerprint is shown,
to compare. Then "NAME: reproduced"
or "NAME: differs" for each file that SHA256SUMS names, "NAME: missing" for
a file of the rebuild that it does not name.
How files differ goes to standard error: first why, in one line, then
diffoscope's account (diffoscope sandboxed, as it reads downloaded
files). The records (the .buildinfo and the archive state) are read as
records: where the rebuild's differ, the packages whose versions differ
and the dates of the archive are named.

A rebuilder attests (--attest KEY_FILE): once every shipped file was
reproduced, FINGERPRINT.SHA256SUMS, named for the key, is written into the
--output directory (the current one by default), and signed apart by the
key in FINGERPRINT.SHA256SUMS.asc: the digest of each shipped file, as
sha256sum writes it, after comment lines that say which release, who
rebuilt it (the key's user ID and fingerprint), when, and the rebuild's
records of its system (its .buildinfo and archive state). The key is
checked and unlocked before the build (sign.py). A user checks
attestations without building (--attestations DIR --keyring FILE
--require N): at least N of those in DIR's tree, by distinct keys of the
keyring, must count; "NAME: attested by the key FINGERPRINT" for each,
and the reason for each that does not.

Exit status: 0 when every signature is good and every shipped file (the
packages, the apt repository, the tarball, the image and the source
archive) was reproduced, even where the records differ: the same bytes
came from another state of the archive (or, with --attestations, enough
attestations name them); 1 when a signature is bad or none counts, a shipped file differs or is missing, the attestations do not
suffice, or the release cannot be checked.

Usage: verify.py [--key FINGERPRINT]... [--maker-keyring FILE] [--allow-expired] [--attest KEY_FILE [--passphrase-file FILE] [--output DIR]
                 | --attestations DIR --keyring FILE --require N] SOURCE_DIR RELEASE_DIR,
SOURCE_DIR this checkout, whose script/in-debian makes the system.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import make
import rebuild
import sign
import trust
from records import RECORD_SUFFIXES, checksums_of, fail, read_buildinfo, unnamed_files


def arguments():
    parser = argparse.ArgumentParser(prog="verify.py", usage=__doc__[__doc__.index("Usage:") + 7:].rstrip())
    parser.add_argument("--key", action="append", default=[])
    parser.add_argument("--maker-keyring")
    parser.add_argument("--allow-expired", action="store_true")
    parser.add_argument("--attest")
    parser.add_argument("--passphrase-file")
    parser.add_argument("--output", default=".")
    parser.add_argument("--attestations")
    parser.add_argument("--keyring")
    parser.add_argument("--require", type=int)
    parser.add_argument("source_dir")
    parser.add_argument("release")
    options = parser.parse_args()
    if options.attestations and (options.attest or not options.keyring or not options.require
                                 or options.require < 1) or not options.attestations and (options.keyring or
                                                                                            options.require):
        parser.error("--attestations needs --keyring and --require N, N at least 1, and no --attest")
    try:
        options.key = [trust.fingerprint_of(key) for key in options.key]
    except ValueError as error:
        print(f"verify: {error}", file=sys.stderr)
        sys.exit(2)
    return options


def main():
    options = arguments()
    release = os.path.abspath(options.release)
    checksums = os.path.join(release, make.CHECKSUMS)
    if not os.path.isfile(checksums):
        fail(f"no {make.CHECKSUMS} in {release}: give the directory that holds the release's files")
    entries = checksums_of(checksums)
    if subprocess.run(["sha256sum", "--strict", "--quiet", "-c", make.CHECKSUMS], cwd=release, stdout=sys.stderr,
                      check=False).returncode != 0:
        fail(f"files of {release} do not match its {make.CHECKSUMS}")
    names = [name for name, _ in entries]

    def the_one(suffix):
        found = [name for name in names if name.endswith(suffix)]
        if len(found) != 1:
            fail(f"{make.CHECKSUMS} must name one *{suffix}, not {len(found)}")
        return found[0]

    source_archive, buildinfo, archive_state = (the_one(suffix) for suffix in (make.SOURCE_SUFFIX, *RECORD_SUFFIXES))
    package = read_buildinfo(os.path.join(release, buildinfo)).get("Source", "")
    if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", package):
        fail(f"{buildinfo} names no source package that could be this one: {package!r}")
    for name in unnamed_files(release, names, make.signed_files(package).values()):
        print(f"verify: {name}: not named by {make.CHECKSUMS}, not checked", file=sys.stderr)
    signers = trust.check_signatures(release, package, names, options.key, options.maker_keyring,
                                     options.allow_expired, [options.keyring] if options.keyring else [])
    shipped = {(name, digest) for name, digest in entries if not name.endswith(RECORD_SUFFIXES)}
    if options.attestations:
        release_keyring = os.path.join(release, make.signed_files(package)["keyring"])
        maker_keyrings = [path for path in (options.maker_keyring, release_keyring) if path and os.path.exists(path)]
        trust.check_attestations(options.attestations, options.keyring, options.require, shipped, signers,
                                 options.allow_expired, maker_keyrings)
        return
    suite = rebuild.debian_release(os.path.join(release, archive_state))
    in_debian = os.path.join(options.source_dir, "script", "in-debian")
    # Where the attestation goes, what a normal user needs to make the
    # system, and the key that is to attest, before it is made.
    if options.attest and not os.path.isdir(options.output):
        fail(f"--output {options.output} is not a directory")
    if options.attest:
        # Tried, not judged from its mode: root writes where the mode says
        # no, and no one writes to a read-only mount or to /proc.
        try:
            tempfile.TemporaryFile(dir=options.output).close()
        except OSError as error:
            fail(f"--output {options.output} is a directory that cannot be written to ({error.strerror})")
    if options.attest:
        try:
            sign.check_readable([options.attest], options.passphrase_file)
        except sign.SigningError as error:
            fail(f"the key to attest with: {error}")
    if subprocess.run([in_debian, "--check-ids"], check=False).returncode != 0:
        sys.exit(1)
    try:
        keyring = sign.prepare([options.attest], options.passphrase_file) if options.attest else None
    except sign.SigningError as error:
        fail(f"the key to attest with: {error}")

    work = tempfile.mkdtemp()
    try:
        rebuilt = rebuild.build(in_debian, suite, os.path.join(release, source_archive), work)
        rebuild.compare(release, rebuilt, names, buildinfo, archive_state)
        if keyring:
            rebuild.attest(keyring, options.output, rebuilt, sorted(name for name, _ in shipped), buildinfo,
                           archive_state, source_archive, suite)
    finally:
        try:
            shutil.rmtree(work)
        finally:
            if keyring:
                keyring.discard()


if __name__ == "__main__":
    sign.end_through_cleanups_on_signals()
    main()
