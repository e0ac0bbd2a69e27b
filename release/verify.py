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

A signed release's signatures are checked first, with gpgv, against the
public key that came with it: "NAME: good signature" or "NAME: bad
signature" for each, and InRelease must hold the very Release beside it.
That key proves nothing by itself: with --key FINGERPRINT, the one that
its maker publishes elsewhere, each signature must be by that key; without
it, the key's fingerprint is shown, to compare. Then "NAME: reproduced"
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
--require N): at least N of those in DIR, by distinct keys of the keyring,
must name exactly the release's shipped files with their digests;
"NAME: attested by the key FINGERPRINT" for each, and the reason for each
that is not counted. One by a key that the keyring does not hold is not
counted; a bad signature, or one of other files or digests, fails.

Exit status: 0 when every signature is good and every shipped file (the
packages, the apt repository, the tarball, the image and the source
archive) was reproduced, even where the records differ: the same bytes
came from another state of the archive (or, with --attestations, enough
attestations name them); 1 when a signature is bad or not by the key
named, a shipped file differs or is missing, the attestations do not
suffice, or the release cannot be checked.

Usage: verify.py [--key FINGERPRINT] [--attest KEY_FILE [--passphrase-file FILE] [--output DIR]
                 | --attestations DIR --keyring FILE --require N] SOURCE_DIR RELEASE_DIR,
SOURCE_DIR this checkout, whose script/in-debian makes the system.
"""

import argparse
import datetime
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile

from debian import deb822

import make
import sign

RECORD_SUFFIXES = (make.BUILDINFO_SUFFIX, make.ARCHIVE_STATE_SUFFIX)
# An attestation's name, after the key's fingerprint, and its signature's.
ATTESTATION_SUFFIX = f".{make.CHECKSUMS}"
SIGNATURE_SUFFIX = ".asc"
# gpgv's status line of a good signature: the fingerprints of the key
# that made it and of that key's primary key.
VALIDSIG = re.compile(r"^\[GNUPG:\] VALIDSIG (\S+) (?:\S+ ){8}(\S+)$", re.M)


def fail(message):
    sys.exit(f"verify: {message}")


def paragraphs(path):
    """The paragraphs of a deb822 file, as python3-debian reads them."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return list(deb822.Deb822.iter_paragraphs(f, use_apt_pkg=False))


class ChecksumsError(Exception):
    pass


# A line of SHA256SUMS as sha256sum -c reads it (coreutils' digest.c):
# leading blanks; a backslash where the name is escaped; then the --tag
# form, or the digest, a blank and the name, after a text (" ") or binary
# ("*") marker unless the name is one character alone.
CHECKSUM_LINE = re.compile(r"[ \t]*(?P<escaped>\\)?(?:SHA256 ?\((?P<tagged>.*)\)[ \t]*=[ \t]*(?P<tagged_digest>[0-9A-Fa-f]{64})"
                           r"|(?P<digest>[0-9A-Fa-f]{64})[ \t](?P<name>.+))")


def read_checksums(path):
    """(name, digest in lower case) for each line of a file in sha256sum's
    forms, in its order; a ChecksumsError names a line that is of none, or
    a name that is not a path inside the release."""
    entries = []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    for number, raw in enumerate(lines, 1):
        raw = raw.removesuffix(b"\r")
        if not raw or raw.startswith(b"#"):
            continue
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ChecksumsError(f"line {number} is not UTF-8: {raw!r}") from None
        match = CHECKSUM_LINE.fullmatch(line)
        if not match:
            raise ChecksumsError(f"line {number} is no checksum line that sha256sum reads: {line!r}")
        if match["tagged"] is not None:
            name, digest = match["tagged"], match["tagged_digest"]
        else:
            name, digest = match["name"], match["digest"]
            if len(name) > 1 and name[0] in " *":
                name = name[1:]
        if match["escaped"]:
            try:
                name = re.sub(r"\\(.)", lambda escape: {"\\": "\\", "n": "\n"}[escape[1]], name)
            except KeyError:
                raise ChecksumsError(f"line {number} has an escape that sha256sum does not read: {line!r}") from None
        if name.startswith("/") or posixpath.normpath(name).split("/")[0] in ("..", "."):
            raise ChecksumsError(f"line {number} names {name!r}, which is not a path inside the release")
        name = posixpath.normpath(name)
        if name in (entry[0] for entry in entries):
            raise ChecksumsError(f"line {number} names {name} again")
        entries.append((name, digest.lower()))
    return entries


def checksums_of(path):
    """read_checksums, or the release refused in one line."""
    try:
        entries = read_checksums(path)
    except ChecksumsError as error:
        fail(f"{os.path.basename(path)}: {error}")
    if not entries:
        fail(f"{os.path.basename(path)} names no file")
    return entries


def read_buildinfo(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return deb822.BuildInfo(f)


def installed_build_depends(path):
    """Package (name:architecture for a foreign one) -> version, as the
    .buildinfo names them."""
    packages = {}
    for alternatives in read_buildinfo(path).relations["installed-build-depends"]:
        for relation in alternatives:
            name = relation["name"] + (f":{relation['archqual']}" if relation.get("archqual") else "")
            packages[name] = relation["version"][1] if relation.get("version") else None
    return packages


def debian_release(archive_state):
    """The Debian release whose archive the system came from: the one
    codename of Debian's Release files, without -updates or -security."""
    codenames = {fields.get("Codename", "").split("-")[0] for fields in paragraphs(archive_state)
                 if fields.get("Origin") == "Debian"}
    if len(codenames) != 1:
        fail(f"{os.path.basename(archive_state)} names no one Debian release: {sorted(codenames) or 'none'}")
    return codenames.pop()


def archive_dates(archive_state):
    return "; ".join(f"{fields.get('Codename')} of {fields.get('Date')}" for fields in paragraphs(archive_state))


def package_differences(recorded, rebuilt):
    """A line for each package whose version in the rebuild's system is
    not the recorded one."""
    lines = []
    for name in sorted(set(recorded) | set(rebuilt)):
        if recorded.get(name) != rebuilt.get(name):
            lines.append(f"  {name}: recorded {recorded.get(name, 'not installed')}, "
                         f"rebuilt with {rebuilt.get(name, 'not installed')}")
    return lines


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


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b], check=False).returncode == 0


def arguments():
    parser = argparse.ArgumentParser(prog="verify.py", usage=__doc__[__doc__.index("Usage:") + 7:].rstrip())
    parser.add_argument("--key", type=lambda text: re.sub(r"\s", "", text).upper())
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
    check_signatures(release, package, names, options.key)
    shipped = {(name, digest) for name, digest in entries if not name.endswith(RECORD_SUFFIXES)}
    if options.attestations:
        check_attestations(options.attestations, options.keyring, options.require, shipped)
        return
    suite = debian_release(os.path.join(release, archive_state))
    in_debian = os.path.join(options.source_dir, "script", "in-debian")
    # What a normal user needs to make the system, and the key that is to
    # attest, before it is made.
    if subprocess.run([in_debian, "--check-ids"], check=False).returncode != 0:
        sys.exit(1)
    if options.attest and not os.path.isdir(options.output):
        fail(f"--output {options.output} is not a directory")
    try:
        keyring = sign.prepare(options.attest, options.passphrase_file) if options.attest else None
    except sign.SigningError as error:
        fail(f"the key to attest with: {error}")

    work = tempfile.mkdtemp()
    try:
        print(f"verify: building {source_archive} in a Debian {suite} release system", file=sys.stderr, flush=True)
        # Ended by a signal, this waits for the build to end through its
        # own cleanups (subprocess.run would kill it at once).
        with subprocess.Popen([in_debian, "--release-build", suite, os.path.join(release, source_archive), work],
                              stdout=sys.stderr) as build:
            try:
                build.wait()
            except BaseException:
                build.terminate()
                build.wait()
                raise
        if build.returncode != 0:
            fail(f"{source_archive} did not build in the Debian {suite} release system (see above)")
        rebuilt = os.path.join(work, "release")
        compare(release, rebuilt, names, buildinfo, archive_state)
        if keyring:
            attest(keyring, options.output, rebuilt, sorted(name for name, _ in shipped), buildinfo, archive_state,
                   source_archive, suite)
    finally:
        try:
            shutil.rmtree(work)
        finally:
            if keyring:
                keyring.discard()


def attest(keyring, output, rebuilt, shipped, buildinfo, archive_state, source_archive, suite):
    """The attestation of a rebuild that reproduced every shipped file,
    named for the key, and its signature."""
    fingerprint = keyring.fingerprint()
    fields = read_buildinfo(os.path.join(rebuilt, buildinfo))
    header = [f"{fields.get('Source')} {fields.get('Version')}: each file below, built again from {source_archive} "
              f"by script/verify in a Debian {suite} release system, is the release's, bit for bit",
              f"Rebuilt by: {keyring.user_id()} (the key {fingerprint})",
              f"Rebuilt on: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')}",
              f"The rebuild's records of its system, {buildinfo} and {archive_state}:"]
    for record in (buildinfo, archive_state):
        with open(os.path.join(rebuilt, record), encoding="utf-8") as f:
            header += ["", *f.read().splitlines()]
    digests = subprocess.run(["sha256sum", "--", *shipped], cwd=rebuilt, capture_output=True, text=True,
                             check=True).stdout
    path = os.path.join(output, f"{fingerprint}{ATTESTATION_SUFFIX}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(f"# {line}".rstrip() + "\n" for line in header) + digests)
    try:
        keyring.sign(path, path + SIGNATURE_SUFFIX, "--armor", "--detach-sign")
    except sign.SigningError as error:
        os.remove(path)
        fail(f"the attestation: {error}")
    print(f"verify: attested by the key {fingerprint}: {path}, signed in {path}{SIGNATURE_SUFFIX}", file=sys.stderr)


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


def diffoscope(downloaded, rebuilt):
    """diffoscope's account of how the two files differ, on standard error.
    It opens the downloaded file with many tools, so it runs in a sandbox:
    no network, no capability, the system's programs and the two files
    alone, read-only, a /tmp of its own, no variable, descriptor or
    terminal of the caller's."""
    program = shutil.which("diffoscope")
    if not program:
        print("verify: diffoscope is not installed (script/bootstrap installs it)", file=sys.stderr)
        return
    # Only the system's programs and the two files: none of the host's
    # other files (a home, /run's sockets), none of its capabilities (root
    # could make a read-only mount writable again), none of the caller's
    # variables or descriptors.
    sandbox = ["bwrap", "--unshare-all", "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--clearenv",
               "--setenv", "PATH", "/usr/bin:/bin", "--setenv", "HOME", "/tmp", "--setenv", "LANG", "C.UTF-8",
               "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc/alternatives", "/etc/alternatives",
               "--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache", "--dev", "/dev", "--proc", "/proc",
               "--tmpfs", "/tmp"]
    # /bin and /lib are links into /usr (Debian 12 and 13), or else
    # directories of their own.
    for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64"):
        if os.path.islink(top):
            sandbox += ["--symlink", os.readlink(top), top]
        elif os.path.isdir(top):
            sandbox += ["--ro-bind", top, top]
    for path in (os.path.abspath(downloaded), os.path.abspath(rebuilt), program):
        sandbox += ["--ro-bind", os.path.realpath(path), path]
    account = subprocess.run([*sandbox, program, "--no-progress", "--text", "-", os.path.abspath(downloaded),
                              os.path.abspath(rebuilt)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, check=False)
    sys.stderr.buffer.write(account.stdout)
    sys.stderr.flush()


def compare(release, rebuilt, names, buildinfo, archive_state):
    made = [name for name in make.files_under(rebuilt) if name != make.CHECKSUMS]
    differing = []
    for name in names:
        reproduced = name in made and same_bytes(os.path.join(release, name), os.path.join(rebuilt, name))
        print(f"{name}: {'reproduced' if reproduced else 'differs'}", flush=True)
        if not reproduced and not name.endswith(RECORD_SUFFIXES):
            differing.append(name)
    missing = [name for name in made if name not in names]
    for name in missing:
        print(f"{name}: missing", flush=True)

    if buildinfo not in made or archive_state not in made:
        print("verify: the rebuild made no records of these names: the release's files are not what its source "
              "archive makes (another version?)", file=sys.stderr)
        sys.exit(1)
    recorded_packages = installed_build_depends(os.path.join(release, buildinfo))
    packages = package_differences(recorded_packages, installed_build_depends(os.path.join(rebuilt, buildinfo)))
    if packages:
        print(f"verify: the rebuild's system is not the one the record names: {len(packages)} packages differ",
              *packages, sep="\n", file=sys.stderr)
    if not same_bytes(os.path.join(release, archive_state), os.path.join(rebuilt, archive_state)):
        print("verify: the record's system came from Debian's archive as "
              f"{archive_dates(os.path.join(release, archive_state))}; the rebuild's from "
              f"{archive_dates(os.path.join(rebuilt, archive_state))}", file=sys.stderr)

    if differing:
        if packages:
            why = (f"the rebuild's system has other versions of {len(packages)} packages than the record names "
                   "(above): files made with other tools may differ without having been changed")
        else:
            why = ("the rebuild's system has every package that the record names, at its version: "
                   "these files are not what the release's sources make")
        print(f"verify: why {', '.join(differing)} differ: {why}", file=sys.stderr, flush=True)
        for name in differing:
            if name in made:
                diffoscope(os.path.join(release, name), os.path.join(rebuilt, name))
    if differing or missing:
        sys.exit(1)
    if packages:
        print("verify: every shipped file was reproduced, with other packages than the record names",
              file=sys.stderr)


if __name__ == "__main__":
    sign.end_through_cleanups_on_signals()
    main()
