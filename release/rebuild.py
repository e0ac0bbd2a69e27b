"""The rebuild of a release from its own source archive, in a release
system of the Debian release that its record names (script/in-debian
--release-build: sandboxed, without network, out of reach of the host's
files and of the release), its comparison with the release, file by file,
and a rebuilder's attestation of a rebuild that reproduced every shipped
file."""

import datetime
import os
import shutil
import subprocess
import sys

import make
import sign
from records import (ATTESTATION_SUFFIX, RECORD_SUFFIXES, SIGNATURE_SUFFIX, fail, paragraphs, read_buildinfo,
                     same_bytes)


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



def build(in_debian, suite, source_archive, work):
    """The source archive built in the Debian release's release system,
    into work; the build's output on standard error."""
    print(f"verify: building {os.path.basename(source_archive)} in a Debian {suite} release system", file=sys.stderr,
          flush=True)
    # Ended by a signal, this waits for the build to end through its own
    # cleanups (subprocess.run would kill it at once).
    with subprocess.Popen([in_debian, "--release-build", suite, source_archive, work], stdout=sys.stderr) as run:
        try:
            run.wait()
        except BaseException:
            run.terminate()
            run.wait()
            raise
    if run.returncode != 0:
        fail(f"{os.path.basename(source_archive)} did not build in the Debian {suite} release system (see above)")
    return os.path.join(work, "release")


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


