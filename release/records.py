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



def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b], check=False).returncode == 0
