"""A release's own files as script/verify and script/sign read them: its
SHA256SUMS, in every form that sha256sum -c reads, its records (the
.buildinfo and the archive state, deb822 files), and the names of
rebuilders' attestations. What these modules need to know of a release
comes from these files, so that a copy of its directory, anywhere, is
checked and signed alone."""

import os
import posixpath
import re
import subprocess
import sys

from debian import deb822

import make

RECORD_SUFFIXES = (make.BUILDINFO_SUFFIX, make.ARCHIVE_STATE_SUFFIX)
# An attestation's name, after the key's fingerprint, and its signature's.
ATTESTATION_SUFFIX = f".{make.CHECKSUMS}"
SIGNATURE_SUFFIX = ".asc"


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


def shown(text, limit=60):
    """Text as a message shows it: printable, and shortened."""
    text = repr(text)
    return text if len(text) <= limit else f"{text[:limit]}..."


def read_checksums(path):
    """(name, digest in lower case) for each line of a file in sha256sum's
    forms, in its order, as sha256sum --strict reads them; a
    ChecksumsError names each line that it refuses: one of no form, a
    name that is not a path inside the release or that comes again."""
    entries, refused = [], []
    # sha256sum's own rule: the first untagged line decides between the
    # standard form (two characters between digest and name, the second
    # a space or "*") and the reversed one (one space); they do not mix.
    reversed_form = None
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    for number, raw in enumerate(lines, 1):
        raw = raw.removesuffix(b"\r")
        if not raw or raw.startswith(b"#"):
            continue
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            refused.append(f"line {number} is not UTF-8: {shown(raw)}")
            continue
        match = CHECKSUM_LINE.fullmatch(line)
        if not match:
            refused.append(f"line {number} is no checksum line that sha256sum reads: {shown(line)}")
            continue
        if match["tagged"] is not None:
            name, digest = match["tagged"], match["tagged_digest"]
        else:
            name, digest = match["name"], match["digest"]
            if len(name) == 1 or name[0] not in " *":
                if reversed_form is False:
                    refused.append(f"line {number} has one space between digest and name, after lines with two, "
                                   f"which sha256sum refuses: {shown(line)}")
                    continue
                reversed_form = True
            elif not reversed_form:
                reversed_form = False
                name = name[1:]
        if match["escaped"]:
            try:
                name = re.sub(r"\\(.)", lambda escape: {"\\": "\\", "n": "\n"}[escape[1]], name)
            except KeyError:
                refused.append(f"line {number} has an escape that sha256sum does not read: {shown(line)}")
                continue
        if name.startswith("/") or posixpath.normpath(name).split("/")[0] in ("..", "."):
            refused.append(f"line {number} names {shown(name)}, which is not a path inside the release")
            continue
        name = posixpath.normpath(name)
        if name in (entry[0] for entry in entries):
            refused.append(f"line {number} names {shown(name)} again")
            continue
        entries.append((name, digest.lower()))
    if refused:
        raise ChecksumsError("; ".join(refused))
    return entries


def unnamed_files(release, names, added):
    """The files under the release's directory that neither its
    SHA256SUMS names (names) nor signing adds (added), nor SHA256SUMS:
    files that no signature vouches for."""
    known = {make.CHECKSUMS, *names, *added}
    found = []
    for directory, _, files in os.walk(release):
        found += [os.path.relpath(os.path.join(directory, name), release) for name in files]
    return sorted(name for name in found if name not in known)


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


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b], check=False).returncode == 0
