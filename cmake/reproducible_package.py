"""Rewrites a package that CPack made so that its bytes depend on its
content alone, not on who built it or with which umask. CMake 3.25's CPack
takes from the build machine:

- in a tarball, each entry's order (the directory's), owner, mode and time
  (the staged or source file's): the entries are sorted by name, owned by
  root, given a release's modes (0755 for directories and executables,
  0644 for the rest) and SOURCE_DATE_EPOCH as their time, and gzipped
  without a name or time stamp;
- in a Debian package, the mode of each ar member (the umask's): they are
  made 0644, as dpkg-deb makes them; and, since CMake 3.31, the control
  file's Installed-Size, which counts the size of each staged directory
  and so depends on the build's file system: it is set to what Debian's
  policy asks, the payload's bytes divided by 1024 and rounded up.

Usage: reproducible_package.py PACKAGE
"""

import gzip
import io
import os
import re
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


def ar_members(data):
    """The (header, content) of each member of an ar archive."""
    if not data.startswith(AR_MAGIC):
        raise ValueError("not an ar archive")
    members, offset = [], len(AR_MAGIC)
    while offset < len(data):
        header = bytearray(data[offset:offset + AR_HEADER_SIZE])
        size = int(header[AR_SIZE])
        members.append((header, data[offset + AR_HEADER_SIZE:offset + AR_HEADER_SIZE + size]))
        offset += AR_HEADER_SIZE + size + size % 2
    return members


def installed_size(data_tar_gz):
    """The payload's bytes in KiB, rounded up, as Debian's policy defines
    Installed-Size."""
    with tarfile.open(fileobj=io.BytesIO(data_tar_gz)) as payload:
        total = sum(member.size for member in payload.getmembers() if member.isfile())
    return -(-total // 1024)


def with_installed_size(control_tar_gz, size):
    """The control archive with the control file's Installed-Size set."""
    with tarfile.open(fileobj=io.BytesIO(control_tar_gz)) as source:
        members = [(member, source.extractfile(member).read() if member.isfile() else None)
                   for member in source.getmembers()]
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w", format=tarfile.USTAR_FORMAT) as target:
        for member, content in members:
            if member.name in ("./control", "control"):
                content = re.sub(rb"^Installed-Size: \d+$", f"Installed-Size: {size}".encode(), content,
                                 flags=re.M)
                member.size = len(content)
            target.addfile(member, io.BytesIO(content) if content is not None else None)
    return gzip.compress(archive.getvalue(), mtime=0)


def normalise_deb(path):
    with open(path, "rb") as f:
        members = ar_members(f.read())
    contents = {bytes(header[:16]).strip().decode(): content for header, content in members}
    size = installed_size(contents["data.tar.gz"])
    output = bytearray(AR_MAGIC)
    for header, content in members:
        if bytes(header[:16]).strip() == b"control.tar.gz":
            content = with_installed_size(content, size)
        header[AR_MODE] = b"100644".ljust(8)
        header[AR_SIZE] = str(len(content)).encode().ljust(10)
        output += header + content + (b"\n" if len(content) % 2 else b"")
    with open(path, "wb") as f:
        f.write(output)


path = sys.argv[1]
if path.endswith(".tar.gz"):
    normalise_tarball(path)
elif path.endswith(".deb"):
    normalise_deb(path)
else:
    sys.exit(f"{path}: neither a tarball nor a Debian package")
