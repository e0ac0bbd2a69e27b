"""Writes the record of what made the release, in the fields of a Debian
.buildinfo: the build host's Debian release and architecture, and the exact
version of each Debian package that holds a tool or file that produces the
release's bytes. dpkg-genbuildinfo needs a Debian source package, which
this project is not, so the file is written here. No path of the build
tree and no date is written, so that the file, too, is the same on every
build on the same host.

Usage: buildinfo.py OUTPUT PACKAGE VERSION ARCHITECTURES CXX_COMPILER TOOL...
ARCHITECTURES is one argument: the packages' architectures, space-separated.
Python, which rewrites the packages, is the one that runs this script.
"""

import os
import re
import subprocess
import sys


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()


def compiler_parts(compiler):
    """The files the compiler driver brings in: its compiler proper, its
    assembler and linker, and its support library."""
    parts = [output(compiler, f"-print-prog-name={name}") for name in ("cc1plus", "as", "ld")]
    return [*parts, output(compiler, "-print-libgcc-file-name")]


def owning_package(path):
    """The installed package that holds the file, as dpkg names it (with
    its architecture when that is foreign), or None when no package does."""
    real = os.path.realpath(path)
    # dpkg may know a file of a merged /usr by its path before the merge.
    unmerged = re.sub(r"^/usr/(bin|sbin|lib)/", r"/\1/", real)
    for candidate in dict.fromkeys([real, unmerged, path]):
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True, check=False)
        if result.returncode == 0:
            return result.stdout.splitlines()[0].rsplit(": ", 1)[0]
    return None


def host_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', f.read(), re.M))
    return fields.get("PRETTY_NAME", "unknown")


def main():
    path, package, version, architectures, compiler, *tools = sys.argv[1:]
    files = [compiler, *compiler_parts(compiler), *tools, sys.executable]
    packages, not_packaged = set(), set()
    for file in files:
        owner = owning_package(file)
        if owner:
            packages.add(owner)
        else:
            not_packaged.add(os.path.realpath(file))
    versions = sorted(output("dpkg-query", "-W", "-f=${binary:Package} (= ${Version})", name)
                      for name in packages)
    lines = [
        "Format: 1.0",
        f"Source: {package}",
        f"Binary: {package}",
        f"Architecture: {architectures}",
        f"Version: {version}",
        "Build-Origin: Debian",
        f"Build-Architecture: {output('dpkg', '--print-architecture')}",
        f"Build-Release: {host_release()}",
        "Installed-Build-Depends:",
        *(f" {entry}," for entry in versions),
    ]
    lines[-1] = lines[-1].rstrip(",")
    if not_packaged:
        lines += ["Build-Tools-Not-From-Debian:", *(f" {file}" for file in sorted(not_packaged))]
    text = "\n".join(lines) + "\n"
    if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
