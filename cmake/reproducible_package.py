"""Rewrites a package that CPack made so that its bytes depend on its
content alone, not on who built it or with which umask. CMake 3.25's CPack
takes from the build machine:

- in a tarball, each entry's order (the directory's), owner, mode and time
  (the staged or source file's): the entries are sorted by name, owned by
  root, given a release's modes (0755 for directories and executables,
  0644 for the rest) and SOURCE_DATE_EPOCH as their time, and gzipped
  without a name or time stamp;
- in a Debian package, the mode of each ar member (the umask's): they are
  made 0644, as dpkg-deb makes them.

Usage: reproducible_package.py PACKAGE
"""

import gzip
import io
import os
import sys
import tarfile

AR_MAGIC = b"!<arch>\n"
AR_HEADER_SIZE = 60
AR_MODE = slice(40, 48)  # in each member's header, octal ASCII
AR_SIZE = slice(48, 58)


def normalise_tarball(path):
    with tarfile.open(path) as source:
        members = sorted(source.getmembers(), key=lambda member: member.name)
        contents = {member.name: source.extractfile(member).read() for member in members if member.isfile()}
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w", format=tarfile.USTAR_FORMAT) as target:
        for member in members:
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mode = 0o755 if member.isdir() or member.mode & 0o100 else 0o644
            member.mtime = int(os.environ["SOURCE_DATE_EPOCH"])
            target.addfile(member, io.BytesIO(contents[member.name]) if member.isfile() else None)
    with open(path, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as compressed:
        compressed.write(archive.getvalue())


def normalise_deb(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if not data.startswith(AR_MAGIC):
        sys.exit(f"{path}: not an ar archive")
    offset = len(AR_MAGIC)
    while offset < len(data):
        header = data[offset:offset + AR_HEADER_SIZE]
        header[AR_MODE] = b"100644".ljust(8)
        data[offset:offset + AR_HEADER_SIZE] = header
        size = int(header[AR_SIZE])
        offset += AR_HEADER_SIZE + size + size % 2
    with open(path, "wb") as f:
        f.write(data)


path = sys.argv[1]
if path.endswith(".tar.gz"):
    normalise_tarball(path)
elif path.endswith(".deb"):
    normalise_deb(path)
else:
    sys.exit(f"{path}: neither a tarball nor a Debian package")
