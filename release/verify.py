"""Checks a release that someone made, from the directory that holds its
files: each is the one that SHA256SUMS names, and the release's own source
archive, built in a release system of the Debian release that its record
names (script/in-debian --release-build: sandboxed, without network, out
of reach of the host's files and of the release), gives every shipped file
again, bit for bit.

A signed release's signatures are checked first, with gpgv, against the
public key that came with it: "NAME: good signature" or "NAME: bad
signature" for each; since that key proves nothing by itself, its
fingerprint is shown, to compare with the one that its maker publishes
elsewhere. Then "NAME: reproduced" or "NAME: differs" for each file that
SHA256SUMS names, "NAME: missing" for a file of the rebuild that it does
not name.
How files differ goes to standard error: first why, in one line, then
diffoscope's account. The records (the .buildinfo and the archive state)
are read as records: where the rebuild's differ, the packages whose
versions differ and the dates of the archive are named.

Exit status: 0 when every signature is good and every shipped file (the
packages, the apt repository, the tarball, the image and the source
archive) was reproduced, even where the records differ: the same bytes
came from another state of the archive; 1 when a signature is bad, a
shipped file differs or is missing, or the release cannot be checked.

Usage: verify.py SOURCE_DIR RELEASE_DIR, SOURCE_DIR this checkout, whose
script/in-debian makes the system.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from debian import deb822

import make

RECORD_SUFFIXES = (make.BUILDINFO_SUFFIX, make.ARCHIVE_STATE_SUFFIX)


def fail(message):
    sys.exit(f"verify: {message}")


def paragraphs(path):
    """The paragraphs of a deb822 file, as python3-debian reads them."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return list(deb822.Deb822.iter_paragraphs(f, use_apt_pkg=False))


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


def check_signatures(release, package, names):
    """gpgv's verdict on each signature, with the key that came with the
    release; says where the release is not signed."""
    signed = make.signed_files(package)
    present = [name for name in signed.values() if os.path.exists(os.path.join(release, name))]
    if not present:
        print("verify: the release is not signed: its files are checked against its SHA256SUMS alone",
              file=sys.stderr)
        return
    if len(present) != len(signed):
        fail(f"the release is signed in part: {', '.join(sorted(set(signed.values()) - set(present)))} missing")
    keyring = os.path.join(release, signed["keyring"])
    repository_release = make.repository_release()
    if repository_release not in names:
        fail(f"{make.CHECKSUMS} names no {repository_release}, which the signatures sign")
    checks = ((signed["checksums_signature"], make.CHECKSUMS), (signed["release_signature"], repository_release),
              (signed["inrelease"], None))
    signers, bad = set(), []
    with tempfile.TemporaryDirectory() as work:
        for signature, data in checks:
            content = os.path.join(work, "content")
            result = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring, "--output", content,
                                     os.path.join(release, signature),
                                     *([os.path.join(release, data)] if data else [])],
                                    capture_output=True, text=True, check=False)
            valid = re.findall(r"^\[GNUPG:\] VALIDSIG (\S+) ", result.stdout, re.M)
            good = result.returncode == 0 and bool(valid)
            # The clearsigned Release must be the Release.
            if good and not data:
                good = same_bytes(content, os.path.join(release, repository_release))
            print(f"{signature}: {'good signature' if good else 'bad signature'}", flush=True)
            if good:
                signers.update(valid)
            else:
                bad.append(signature)
                print(result.stderr.rstrip(), file=sys.stderr)
    if bad:
        fail(f"bad signatures: {', '.join(bad)}")
    print(f"verify: signed with the key {', '.join(sorted(signers))} of {signed['keyring']}, which came with the "
          "release: compare this fingerprint with the one that its maker publishes elsewhere", file=sys.stderr)


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b], check=False).returncode == 0


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__[__doc__.index("Usage:"):].rstrip())
    source_dir, release = sys.argv[1], os.path.abspath(sys.argv[2])
    checksums = os.path.join(release, make.CHECKSUMS)
    if not os.path.isfile(checksums):
        fail(f"no {make.CHECKSUMS} in {release}: give the directory that holds the release's files")
    if subprocess.run(["sha256sum", "--strict", "--quiet", "-c", make.CHECKSUMS], cwd=release, stdout=sys.stderr,
                      check=False).returncode != 0:
        fail(f"files of {release} do not match its {make.CHECKSUMS}")
    with open(checksums, encoding="utf-8") as f:
        # sha256sum's text and binary forms, which its check takes alike.
        names = [re.match(r"[0-9a-f]{64} [ *](.+)$", line).group(1) for line in f.read().splitlines()]

    def the_one(suffix):
        found = [name for name in names if name.endswith(suffix)]
        if len(found) != 1:
            fail(f"{make.CHECKSUMS} must name one *{suffix}, not {len(found)}")
        return found[0]

    source_archive, buildinfo, archive_state = (the_one(suffix) for suffix in (make.SOURCE_SUFFIX, *RECORD_SUFFIXES))
    package = read_buildinfo(os.path.join(release, buildinfo)).get("Source", "")
    if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", package):
        fail(f"{buildinfo} names no source package that could be this one: {package!r}")
    check_signatures(release, package, names)
    suite = debian_release(os.path.join(release, archive_state))
    in_debian = os.path.join(source_dir, "script", "in-debian")
    # What a normal user needs to make the system, before it is made.
    if subprocess.run([in_debian, "--check-ids"], check=False).returncode != 0:
        sys.exit(1)

    work = tempfile.mkdtemp()
    try:
        print(f"verify: building {source_archive} in a Debian {suite} release system", file=sys.stderr, flush=True)
        build = subprocess.run([in_debian, "--release-build", suite,
                                os.path.join(release, source_archive), work], stdout=sys.stderr, check=False)
        if build.returncode != 0:
            fail(f"{source_archive} did not build in the Debian {suite} release system (see above)")
        compare(release, os.path.join(work, "release"), names, buildinfo, archive_state)
    finally:
        shutil.rmtree(work)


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
                subprocess.run(["diffoscope", "--no-progress", "--text", "-", os.path.join(release, name),
                                os.path.join(rebuilt, name)], stdout=sys.stderr, check=False)
    if differing or missing:
        sys.exit(1)
    if packages:
        print("verify: every shipped file was reproduced, with other packages than the record names",
              file=sys.stderr)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
