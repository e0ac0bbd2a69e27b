"""The record of what made the release, in the fields of a Debian
.buildinfo: the build host's Debian release and architecture, the SHA-256
of each file built, and in Installed-Build-Depends, as Debian's own record
lists them, the exact version of every installed package that the build
depends on: the packages that hold the tools it runs, every Essential one,
and everything these depend on, again and again. dpkg-genbuildinfo needs a
Debian source package, which this project is not, so the record is written
here. It holds no path of the build tree and no date, so that it, too, is
the same on every build on the same host.

The tools are the programs and files that CMake found, the Python modules
that make the release, and the locale and time-zone data that every
program of the build reads when it is installed.
"""

import os
import re
import subprocess
import sys


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


FIELDS = ("binary:Package", "Package", "Architecture", "Version", "Multi-Arch", "Essential", "Provides",
          "Pre-Depends", "Depends", "db:Status-Abbrev")


def installed_packages():
    """Each installed package's fields, by binary:Package."""
    listing = output("dpkg-query", "-W", "-f=" + "\t".join(f"${{{field}}}" for field in FIELDS) + "\n")
    packages = {}
    for line in listing.splitlines():
        fields = dict(zip(FIELDS, line.split("\t")))
        if fields["db:Status-Abbrev"].startswith("ii"):
            packages[fields["binary:Package"]] = fields
    return packages


def relation_names(field):
    """The alternatives of each relation of a Depends-like field, as lists
    of (name, architecture qualifier or None)."""
    relations = []
    for relation in filter(None, (part.strip() for part in field.split(","))):
        alternatives = []
        for alternative in relation.split("|"):
            name = re.match(r"\s*([^\s(:]+)(?::(\S+))?", alternative)
            alternatives.append((name.group(1), name.group(2)))
        relations.append(alternatives)
    return relations


def closure(roots, packages, build_architecture):
    """The roots and every installed package that satisfies a dependency of
    one already in, as dpkg resolves them: by name or by what a package
    provides, in the depending package's architecture unless the one
    depended on is Multi-Arch: foreign, or allowed and asked for with :any."""
    by_name = {}
    for key, fields in packages.items():
        by_name.setdefault(fields["Package"], []).append(key)
        for name, _ in (alternatives[0] for alternatives in relation_names(fields["Provides"])):
            by_name.setdefault(name, []).append(key)

    def candidates(name, qualifier, architecture):
        found = []
        for key in by_name.get(name, []):
            fields = packages[key]
            if (fields["Architecture"] in ("all", architecture) or fields["Multi-Arch"] == "foreign"
                    or (qualifier == "any" and fields["Multi-Arch"] == "allowed")
                    or qualifier == fields["Architecture"]):
                found.append(key)
        return found

    selected, pending = set(), list(roots)
    while pending:
        key = pending.pop()
        if key in selected:
            continue
        selected.add(key)
        fields = packages[key]
        architecture = build_architecture if fields["Architecture"] == "all" else fields["Architecture"]
        for relations in (relation_names(fields["Pre-Depends"]), relation_names(fields["Depends"])):
            for alternatives in relations:
                for name, qualifier in alternatives:
                    pending += candidates(name, qualifier, architecture)
    return selected


def owning_packages(paths, packages):
    """The installed packages that hold the files, by binary:Package, and
    the files that no package holds."""
    candidates = {}
    for path in paths:
        real = os.path.realpath(path)
        # dpkg may know a file of a merged /usr by its path before the merge.
        unmerged = re.sub(r"^/usr/(bin|sbin|lib)/", r"/\1/", real)
        candidates[path] = list(dict.fromkeys([path, real, unmerged]))
    listing = subprocess.run(["dpkg-query", "-S", *{c for names in candidates.values() for c in names}],
                             capture_output=True, text=True, check=False).stdout
    owners = {}
    for line in listing.splitlines():
        if not line.startswith("diversion by ") and ": " in line:
            package, path = line.rsplit(": ", 1)
            owners.setdefault(path, package.split(", ")[0])
    found, not_packaged = set(), set()
    for path, names in candidates.items():
        owner = next((owners[name] for name in names if owners.get(name) in packages), None)
        if owner:
            found.add(owner)
        else:
            not_packaged.add(os.path.realpath(path))
    return found, not_packaged


# Data that glibc reads in every program of the build when it is there,
# as LANG, LC_* and TZ ask: the locales' aliases and archive, and the
# time zones.
SURROUNDINGS_DATA = ("/usr/share/locale/locale.alias", "/usr/lib/locale/locale-archive", "/etc/localtime",
                     "/usr/share/zoneinfo/UTC")


def compiler_parts(compiler):
    """The files the compiler driver brings in: its compiler proper, its
    assembler and linker, and its support library."""
    parts = [output(compiler, f"-print-prog-name={name}").strip() for name in ("cc1plus", "as", "ld")]
    return [*parts, output(compiler, "-print-libgcc-file-name").strip()]


def host_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', f.read(), re.M))
    return fields.get("PRETTY_NAME", "unknown")


def write(path, package, version, architectures, compiler, tools, built):
    """Writes the record. compiler: the C++ compiler driver; tools: the
    other programs and files the build runs or reads; built: name ->
    (SHA-256, size) of each file made."""
    build_architecture = output("dpkg", "--print-architecture").strip()
    packages = installed_packages()
    # The Python modules that make the release, the interpreter's own among
    # them.
    modules = sorted({module.__file__ for module in list(sys.modules.values())
                      if getattr(module, "__file__", None) and os.path.isabs(module.__file__)
                      and not module.__file__.startswith(os.path.dirname(os.path.abspath(__file__)))})
    roots, not_packaged = owning_packages([compiler, *compiler_parts(compiler), *tools, sys.executable,
                                           *modules], packages)
    data_roots, _ = owning_packages([path for path in SURROUNDINGS_DATA if os.path.exists(path)], packages)
    roots |= data_roots
    roots |= {key for key, fields in packages.items() if fields["Essential"] == "yes"}

    def entry(key):
        fields = packages[key]
        name = fields["Package"]
        if fields["Architecture"] not in ("all", build_architecture):
            name += ":" + fields["Architecture"]
        return f" {name} (= {fields['Version']})"

    depends = sorted(entry(key) for key in closure(roots, packages, build_architecture))
    lines = [
        "Format: 1.0",
        f"Source: {package}",
        f"Binary: {package}",
        f"Architecture: {' '.join(architectures)}",
        f"Version: {version}",
        "Checksums-Sha256:",
        *(f" {built[name][0]} {built[name][1]} {name}" for name in sorted(built)),
        "Build-Origin: Debian",
        f"Build-Architecture: {build_architecture}",
        f"Build-Release: {host_release()}",
        "Installed-Build-Depends:",
        *(f"{line}," for line in depends[:-1]), depends[-1],
        "Environment:",
        f' SOURCE_DATE_EPOCH="{os.environ["SOURCE_DATE_EPOCH"]}"',
    ]
    if not_packaged:
        lines += ["Build-Tools-Not-From-Debian:", *(f" {file}" for file in sorted(not_packaged))]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
