"""The records of what made the release.

The .buildinfo, in the fields of deb-buildinfo(5) and no other: the files
built, each with its size and MD5, SHA-1 and SHA-256; the architecture and
path of the build; the SOURCE_DATE_EPOCH it ran with; and, in
Installed-Build-Depends, every package installed in the system that built
it, with its version. A release is built in a system that holds the
packages of its build and nothing else (script/in-debian), so that these
are what made the bytes, and the same system made again from the same
state of Debian's archive gives the same record. (dpkg-genbuildinfo needs
a Debian source package, which this project is not.)

The archive state: the Release files of the apt lists of that system, the
state of Debian's archive its packages came from, each with its suite, its
date and its SHA-256, so that a later verifier knows what to fetch.

Neither holds a date of the build or a path outside /build, so that both
are the same on every build in the same system.
"""

import glob
import os
import subprocess

from debian import deb822

APT_LISTS = "/var/lib/apt/lists"
# The fields of a Release file that say which suite and state it is.
RELEASE_FIELDS = ("Origin", "Label", "Suite", "Codename", "Version", "Date")


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def installed_packages(build_architecture):
    """' name (= version)' for every package installed, name:architecture
    for one of a foreign architecture, in name order."""
    listing = output("dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Version}\n")
    entries = []
    for line in listing.splitlines():
        status, name, architecture, version = line.split("\t")
        if status.startswith("ii"):
            if architecture not in ("all", build_architecture):
                name += f":{architecture}"
            entries.append(f" {name} (= {version})")
    return sorted(entries)


def checksums(field, files, algorithm):
    return [f"{field}:", *(f" {digests[algorithm]} {digests['size']} {name}" for name, digests in files.items())]


def write(path, package, version, architectures, source_dir, built):
    """Writes the .buildinfo. built: name -> {"md5", "sha1", "sha256",
    "size"} of each file made, in the release's order."""
    build_architecture = output("dpkg", "--print-architecture").strip()
    depends = installed_packages(build_architecture)
    lines = [
        "Format: 1.0",
        f"Source: {package}",
        f"Binary: {package}",
        f"Architecture: {' '.join(architectures)}",
        f"Version: {version}",
        *checksums("Checksums-Md5", built, "md5"),
        *checksums("Checksums-Sha1", built, "sha1"),
        *checksums("Checksums-Sha256", built, "sha256"),
        "Build-Origin: Debian",
        f"Build-Architecture: {build_architecture}",
        # As Debian's tools write it: only for a path under /build, which
        # tells nothing of the person who built it.
        *([f"Build-Path: {source_dir}"] if source_dir.startswith("/build/") else []),
        "Installed-Build-Depends:",
        *(f"{line}," for line in depends[:-1]), depends[-1],
        "Environment:",
        f' SOURCE_DATE_EPOCH="{os.environ["SOURCE_DATE_EPOCH"]}"',
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def release_file_fields(path):
    """The suite's fields of a Release or InRelease file (whose signature
    python3-debian's reader skips)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        fields = deb822.Release(f)
    return {name: fields[name] for name in RELEASE_FIELDS if name in fields}


def write_archive_state(path, sha256):
    """Writes a paragraph for each Release file of the apt lists, in the
    order of their names, which apt makes of their addresses. sha256(path)
    gives a file's digest."""
    paragraphs = []
    for release in sorted(glob.glob(os.path.join(APT_LISTS, "*Release"))):
        fields = {"File": os.path.basename(release), **release_file_fields(release), "SHA256": sha256(release)}
        paragraphs.append("".join(f"{name}: {value}\n" for name, value in fields.items()))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(paragraphs))
