"""Makes the release from a build of the program, with Debian's and GNU's
own tools, into RELEASE_DIR (made anew each time):

  helloworld_VERSION_ARCH.deb          a Debian package for each
                                       architecture given (dpkg-deb)
  helloworld-VERSION-linux-ARCH.tar.gz the same files but Debian's own,
                                       under one top directory (GNU tar)
  helloworld-VERSION-source.tar.gz     the files that MANIFEST lists, as
                                       they stand in the source tree
  helloworld-VERSION-oci.tar           the container image (oci_image.py)
  apt/                                 an apt repository of the packages,
                                       in Debian's layout (apt-ftparchive)
  helloworld_VERSION_ARCH.buildinfo    what made these bytes, and the
  helloworld_VERSION_ARCH.archive-state  state of Debian's archive that
                                       what made them came from
                                       (buildinfo.py)
  SHA256SUMS                           over all of them

This file is the one place that names the release's files
(release_files). It writes BUILD_DIR/release.json, which names them by
their role, and the release's directory relative to that file, for the
tests and the benchmark; verify.py imports it, to find them by their
suffixes in a release's SHA256SUMS (script/package reads that). The
version and the maintainer are the newest changelog entry's, and every
time stamp is SOURCE_DATE_EPOCH, by default that entry's date, so that the bytes depend
on the sources and the toolchain alone, not on who builds them, where or
when.

Usage: make.py SOURCE_DIR BUILD_DIR RELEASE_DIR PACKAGE ARCHITECTURES CMAKE LINK_MAP
       make.py --source-archive SOURCE_DIR OUTPUT (that archive alone)
PACKAGE is the project's name; ARCHITECTURES is one argument, the Debian
architectures space-separated, the toolchain's own first; CMAKE installs
the build; LINK_MAP is the linker's map of the executable, which tells
the packages' Static-Built-Using.
"""

import email.utils
import json
import os
import shlex
import shutil
import string
import subprocess
import sys

import debian.changelog

import buildinfo
import copyright
import oci_image

HERE = os.path.dirname(os.path.abspath(__file__))


class ReleaseError(Exception):
    """What stops the release, said for the person who makes it."""


def newest_changelog_entry(source_dir):
    """The version, maintainer and time of the newest entry of the changelog,
    in Debian's format, as python3-debian reads it (dpkg-parsechangelog
    would bring Perl and its modules into the build)."""
    with open(os.path.join(source_dir, "changelog"), encoding="utf-8") as f:
        try:
            entries = debian.changelog.Changelog(f, max_blocks=1, strict=True)
        except debian.changelog.ChangelogParseError as error:
            raise ReleaseError(f"changelog: {error}") from None
    if not len(entries) or not entries[0].author or not entries[0].date:
        raise ReleaseError("changelog: no entry in Debian's format")
    entry = entries[0]
    return str(entry.version), entry.author, int(email.utils.parsedate_to_datetime(entry.date).timestamp())


def run(*command, data=None, env=None, cwd=None):
    """The command's standard output; when it fails, the command and its
    own message stop the release."""
    try:
        result = subprocess.run(command, input=data, capture_output=True, env=env, cwd=cwd, check=False)
    except OSError as error:
        raise ReleaseError(f"{command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        raise ReleaseError(f"{' '.join(command)} failed (status {result.returncode}):\n"
                           + result.stderr.decode(errors="replace").rstrip())
    return result.stdout


def digest(tool, path):
    """The digest that sha256sum, sha1sum or md5sum prints: coreutils', not
    Python's, which would read OpenSSL's configuration."""
    return run(tool, path).decode().split()[0]


def files_under(top):
    """Every regular file under the directory, as a path relative to it."""
    return sorted(os.path.relpath(os.path.join(root, name), top)
                  for root, _, names in os.walk(top) for name in names)


def stage(cmake, build_dir, destination, prefix, component=None):
    """Installs the build, stripped, under the destination directory."""
    component_option = ["--component", component] if component else []
    run(cmake, "--install", build_dir, "--strip", "--prefix", prefix, *component_option,
        env={**os.environ, "DESTDIR": destination})


def set_times(top):
    """Every time stamp under the directory, its own too, SOURCE_DATE_EPOCH:
    dpkg-deb only clamps the newer ones to it, and the build's clock may be
    behind."""
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    for root, directories, names in os.walk(top):
        for name in directories + names:
            os.utime(os.path.join(root, name), (epoch, epoch), follow_symlinks=False)
    os.utime(top, (epoch, epoch))


def tar_command(*options):
    """GNU tar's command for an archive of what the options name: entries in
    name order (or a file list's), owned by root, with a release's modes and
    time."""
    return ["tar", "--create", "--file=-", "--format=ustar", "--sort=name", "--owner=root:0", "--group=root:0",
            "--mode=u=rwX,go=rX", f"--mtime=@{os.environ['SOURCE_DATE_EPOCH']}", *options]


def tar(*options, file_list=None):
    """The archive of tar_command(*options)."""
    file_names = b"".join(name.encode() + b"\0" for name in file_list) if file_list else None
    return run(*tar_command(*options), data=file_names)


def gzip(data):
    """The data gzipped without a name or time stamp."""
    return run("gzip", "-9n", data=data)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def debian_packages(cmake, build_dir, stage_dir, release_dir, names, control_fields):
    """A package of the whole install for each architecture; all hold the
    same files and differ in their control file's Architecture alone."""
    tree = os.path.join(stage_dir, "deb")
    stage(cmake, build_dir, tree, "/usr")
    payload = files_under(tree)
    control_dir = os.path.join(tree, "DEBIAN")
    os.mkdir(control_dir)
    with open(os.path.join(control_dir, "md5sums"), "w", encoding="utf-8") as f:
        for path in payload:
            f.write(f"{digest('md5sum', os.path.join(tree, path))}  {path}\n")
    # Debian's policy: the payload's bytes divided by 1024, rounded up.
    installed_size = -(-sum(os.path.getsize(os.path.join(tree, path)) for path in payload) // 1024)
    with open(os.path.join(HERE, "debian-control.in"), encoding="utf-8") as f:
        # Its opening comment is the template's, not the package's.
        control = string.Template("".join(line for line in f if not line.startswith("#")))
    # The check that the CPU runs 32-bit code, before anything is unpacked.
    shutil.copyfile(os.path.join(HERE, "preinst"), os.path.join(control_dir, "preinst"))
    os.chmod(os.path.join(control_dir, "preinst"), 0o755)
    for architecture, name in names.items():
        with open(os.path.join(control_dir, "control"), "w", encoding="utf-8") as f:
            f.write(control.substitute(control_fields, architecture=architecture, installed_size=installed_size))
        set_times(tree)
        run("dpkg-deb", "--root-owner-group", "-Zgzip", "-z9", "--build", tree, os.path.join(release_dir, name))


# The apt repository's directory in the release, and its one suite and
# component, which users name in apt's sources: every release's repository
# holds its own packages under them.
REPOSITORY, REPOSITORY_SUITE, REPOSITORY_COMPONENT = "apt", "stable", "main"


def apt_repository(release_dir, repository, package, debs):
    """An apt repository of the packages, as Debian's archive lays one out:
    the packages under pool/, and for each architecture an index of them,
    plain and gzipped, under dists/SUITE/, whose Release names them all.
    Its one date is SOURCE_DATE_EPOCH's; it has no Valid-Until, since a
    release never changes. Returns the paths of its files, relative to the
    release's directory."""
    top = os.path.join(release_dir, repository)
    pool = os.path.join("pool", REPOSITORY_COMPONENT, package[0], package)
    os.makedirs(os.path.join(top, pool))
    for name in debs.values():
        shutil.copyfile(os.path.join(release_dir, name), os.path.join(top, pool, name))
    suite = os.path.join("dists", REPOSITORY_SUITE)
    for architecture in debs:
        index = os.path.join(top, suite, REPOSITORY_COMPONENT, f"binary-{architecture}")
        os.makedirs(index)
        packages = run("apt-ftparchive", "--arch", architecture, "packages", pool, cwd=top)
        write_file(os.path.join(index, "Packages"), packages)
        write_file(os.path.join(index, "Packages.gz"), gzip(packages))
    fields = {"Origin": package, "Label": package, "Suite": REPOSITORY_SUITE, "Codename": REPOSITORY_SUITE,
              "Date": email.utils.formatdate(int(os.environ["SOURCE_DATE_EPOCH"]), usegmt=True),
              "Architectures": " ".join(debs), "Components": REPOSITORY_COMPONENT,
              "Description": f"{package}'s packages"}
    options = [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()]
    write_file(os.path.join(top, suite, "Release"), run("apt-ftparchive", *options, "release", suite, cwd=top))
    return [os.path.relpath(path, release_dir) for path in
            (os.path.join(top, name) for name in files_under(top))]


def repository_release():
    """The repository's Release, which signing signs, in the release."""
    return f"{REPOSITORY}/dists/{REPOSITORY_SUITE}/Release"


# The suffixes of the names of the files that script/verify looks for in a
# release's SHA256SUMS, and that file's own name.
SOURCE_SUFFIX, BUILDINFO_SUFFIX, ARCHIVE_STATE_SUFFIX = "-source.tar.gz", ".buildinfo", ".archive-state"
CHECKSUMS = "SHA256SUMS"


def release_files(package, version, architectures):
    """The name of each file of a release, by role: the architectures' are
    named for each, the records for the toolchain's, the first."""
    return {
        "debs": {architecture: f"{package}_{version}_{architecture}.deb" for architecture in architectures},
        "tarball": f"{package}-{version}-linux-{architectures[0]}.tar.gz",
        "image": f"{package}-{version}-oci.tar",
        "source": f"{package}-{version}{SOURCE_SUFFIX}",
        "buildinfo": f"{package}_{version}_{architectures[0]}{BUILDINFO_SUFFIX}",
        "archive_state": f"{package}_{version}_{architectures[0]}{ARCHIVE_STATE_SUFFIX}",
        "repository": REPOSITORY,
        "repository_release": repository_release(),
        "checksums": CHECKSUMS,
        "signed": signed_files(package),
    }


def signed_files(package):
    """What sign.py adds to a release made unsigned, by role."""
    return {
        "inrelease": f"{REPOSITORY}/dists/{REPOSITORY_SUITE}/InRelease",
        "release_signature": f"{REPOSITORY}/dists/{REPOSITORY_SUITE}/Release.gpg",
        "checksums_signature": "SHA256SUMS.asc",
        "keyring": f"{package}-archive-keyring.gpg",
    }


def manifest(source_dir):
    """The files of the source archive, as MANIFEST lists them. In a git
    checkout they must be exactly the files git tracks, so that no file is
    forgotten and no stray file ships; elsewhere (a tree unpacked from the
    source archive) MANIFEST alone tells them apart from anything else."""
    with open(os.path.join(source_dir, "MANIFEST"), encoding="utf-8") as f:
        listed = f.read().splitlines()
    if not listed or listed != sorted(set(listed)) or "" in listed:
        raise ReleaseError("MANIFEST must list each file once, a line each, in sorted order (LC_ALL=C sort -u)")
    if os.path.exists(os.path.join(source_dir, ".git")):
        tracked = run("git", "-C", source_dir, "ls-files", "-z").decode().split("\0")[:-1]
        if sorted(tracked) != listed:
            raise ReleaseError("MANIFEST does not list the files that git tracks:\n" + "".join(
                [f"  tracked, not in MANIFEST: {name}\n" for name in sorted(set(tracked) - set(listed))]
                + [f"  in MANIFEST, not tracked: {name}\n" for name in sorted(set(listed) - set(tracked))])
                + "once git tracks what the release is to hold: git ls-files >MANIFEST")
    missing = [name for name in listed if not os.path.isfile(os.path.join(source_dir, name))]
    if missing:
        raise ReleaseError(f"MANIFEST lists files that are not there: {', '.join(missing)}")
    return listed


def source_archive(source_dir, output, files):
    """The files, as they stand in the tree (a file changed since the last
    commit ships as changed: it is what was built), under one top directory
    named as the archive is, with an entry for each directory, so that the
    unpacked directories get the release's mode and time too."""
    top = os.path.basename(output).removesuffix(".tar.gz")
    directories = {""}
    for name in files:
        parent = os.path.dirname(name)
        while parent:
            directories.add(parent)
            parent = os.path.dirname(parent)
    # In name order, each directory before what it holds; "." is the top.
    entries = sorted(f"./{name}" if name else "." for name in directories | set(files))
    write_file(output, gzip(tar("-C", source_dir, "--no-recursion", "--null", "--files-from=-",
                                f"--transform=s,^\\.,{top},", file_list=entries)))


def main():
    source_dir, build_dir, release_dir, package, architectures, cmake, link_map = sys.argv[1:]
    architectures = architectures.split()
    os.umask(0o022)
    version, maintainer, _ = newest_changelog_entry(source_dir)
    # Before anything is made: a release stopped half-way would lie there.
    sources = manifest(source_dir)

    files = release_files(package, version, architectures)
    debs, tarball_top = files["debs"], files["tarball"].removesuffix(".tar.gz")

    shutil.rmtree(release_dir, ignore_errors=True)
    os.makedirs(release_dir)
    stage_dir = os.path.join(build_dir, "release-stage")
    shutil.rmtree(stage_dir, ignore_errors=True)
    os.makedirs(stage_dir)

    debian_packages(cmake, build_dir, stage_dir, release_dir, debs, {
        "package": package, "version": version, "maintainer": maintainer,
        "static_built_using": copyright.static_built_using(link_map)})

    tarball_tree = os.path.join(stage_dir, "tarball")
    stage(cmake, build_dir, os.path.join(tarball_tree, tarball_top), "/", component="runtime")
    write_file(os.path.join(release_dir, files["tarball"]), gzip(tar("-C", tarball_tree, tarball_top)))

    source_archive(source_dir, os.path.join(release_dir, files["source"]), sources)

    # The image's one layer: the executable and the licence notices, as the
    # Debian package holds them.
    image_tree = os.path.join(stage_dir, "image")
    for path in (f"usr/bin/{package}", f"usr/share/doc/{package}/copyright"):
        os.makedirs(os.path.dirname(os.path.join(image_tree, path)), exist_ok=True)
        shutil.copy2(os.path.join(stage_dir, "deb", path), os.path.join(image_tree, path))
    # What made the layer, as its history says: these commands, in the
    # directory of the files.
    def layer_command(*members):
        return f"{shlex.join(tar_command(*members))} | gzip -9n"

    oci_image.write(os.path.join(release_dir, files["image"]), package, version, image_tree,
                    f"/usr/bin/{package}", os.path.join(image_tree, f"usr/share/doc/{package}/copyright"),
                    f"sha256:{digest('sha256sum', os.path.join(release_dir, files['source']))}",
                    os.path.join(stage_dir, "image-layout"), tar, gzip, layer_command)

    repository_files = apt_repository(release_dir, files["repository"], package, debs)

    def digests(name):
        path = os.path.join(release_dir, name)
        return {"md5": digest("md5sum", path), "sha1": digest("sha1sum", path),
                "sha256": digest("sha256sum", path), "size": os.path.getsize(path)}

    built = {name: digests(name) for name in [*debs.values(), files["tarball"], files["image"], files["source"],
                                              *repository_files]}
    buildinfo.write(os.path.join(release_dir, files["buildinfo"]), package, version, architectures,
                    source_dir, built)
    buildinfo.write_archive_state(os.path.join(release_dir, files["archive_state"]),
                                  lambda path: digest("sha256sum", path))
    sums = {name: digests_of_file["sha256"] for name, digests_of_file in built.items()}
    for record in (files["buildinfo"], files["archive_state"]):
        sums[record] = digest("sha256sum", os.path.join(release_dir, record))

    with open(os.path.join(release_dir, files["checksums"]), "w", encoding="utf-8") as f:
        for name in sorted(sums):
            f.write(f"{sums[name]}  {name}\n")

    with open(os.path.join(build_dir, "release.json"), "w", encoding="utf-8") as f:
        # In the architectures' order, the toolchain's own first.
        json.dump({"directory": os.path.relpath(release_dir, build_dir), "version": version,
                   "tarball_top": tarball_top, "files": files, "repository_files": repository_files,
                   # For the tests: what the linker took code from.
                   "linked_files": copyright.linked_files(link_map)}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    archive_alone = sys.argv[1:2] == ["--source-archive"]
    if len(sys.argv) != (4 if archive_alone else 8):
        sys.exit(__doc__[__doc__.index("Usage:"):].rstrip())
    try:
        if "SOURCE_DATE_EPOCH" not in os.environ:
            source_dir = sys.argv[2 if archive_alone else 1]
            os.environ["SOURCE_DATE_EPOCH"] = str(newest_changelog_entry(source_dir)[2])
        if archive_alone:
            source_archive(sys.argv[2], sys.argv[3], manifest(sys.argv[2]))
        else:
            main()
    except ReleaseError as error:
        sys.exit(f"release: {error}")
    except subprocess.CalledProcessError as error:
        # A command that the record or the image ran, with its own words.
        message = error.stderr.decode(errors="replace") if isinstance(error.stderr, bytes) else error.stderr
        sys.exit(f"release: {shlex.join(error.cmd)} failed (status {error.returncode}):\n{(message or '').rstrip()}")
