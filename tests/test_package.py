"""The release as users receive it: the Debian packages and the tarball,
their fields, files and licence notices, lintian's verdict, the manual page,
the source archive, the record of the toolchain, SHA256SUMS, and the
executable from each, run as the program."""

import fnmatch
import gzip
import io
import os
import re
import stat
import subprocess
import tarfile
import tempfile
import unittest

import debian.copyright
from debian import deb822

import harness
from harness import (ARCHIVE_STATE, BANNER, BUILDINFO, CHECKSUMMED_FILES, CHECKSUMS, SIGNED_FILES, TOP_FILES, DEB, DEB_FILES, DEB_PAYLOAD, DEBS, DIRECTORY_MODE,
                     EXECUTABLE_MODE, RELEASE_DIR, RELEASE_FILES, SOURCE_ARCHIVE, TARBALL, TARBALL_PAYLOAD,
                     TEXT_MODE, VERSION, RELEASE_IN_SYSTEM, changelog_field, run)

TOP = harness.RELEASE["tarball_top"]
TARBALL_FILES = sorted([
    (DIRECTORY_MODE, f"{TOP}/"),
    (DIRECTORY_MODE, f"{TOP}/bin/"),
    (EXECUTABLE_MODE, f"{TOP}/bin/helloworld"),
    (DIRECTORY_MODE, f"{TOP}/share/"),
    (DIRECTORY_MODE, f"{TOP}/share/doc/"),
    (DIRECTORY_MODE, f"{TOP}/share/doc/helloworld/"),
    (TEXT_MODE, f"{TOP}/share/doc/helloworld/copyright"),
    (DIRECTORY_MODE, f"{TOP}/share/man/"),
    (DIRECTORY_MODE, f"{TOP}/share/man/man1/"),
    (TEXT_MODE, f"{TOP}/share/man/man1/helloworld.1.gz"),
], key=lambda entry: entry[1])

GZIP_FLAG_NAME = 0x08


def output(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=True, **options).stdout


def control_fields(deb):
    """The package's control fields, as python3-debian reads them."""
    return dict(deb822.Deb822(output("dpkg-deb", "-f", deb)))


def section_names(executable):
    listing = output(os.environ["READELF"], "-S", "-W", executable)
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", listing, re.M))


class DebianPackageTest(unittest.TestCase):
    """The Debian package of the toolchain's architecture: its fields,
    files, modes, owners and md5sums, and lintian's verdict: no tag but the
    one override, which is used (Debian 12's lintian, which predates
    Static-Built-Using, may warn of that field alone)."""

    def test_control_fields(self):
        fields = control_fields(DEB)
        payload_bytes = sum(os.path.getsize(os.path.join(root, name))
                            for root, _, names in os.walk(DEB_PAYLOAD) for name in names)
        # Debian's policy: the payload's bytes divided by 1024, rounded up,
        # whatever the file system that the package was built on.
        self.assertEqual(int(fields.pop("Installed-Size")), -(-payload_bytes // 1024))
        self.assertEqual(fields.pop("Maintainer"), changelog_field("Maintainer"))
        self.assertRegex(fields.pop("Static-Built-Using"), r"^\S+ \(= \S+\)(, \S+ \(= \S+\))*$")
        synopsis = fields.pop("Description").split("\n")[0]
        self.assertEqual(fields, {
            "Package": "helloworld",
            "Version": changelog_field("Version"),
            "Architecture": next(iter(DEBS)),
            "Section": "utils",
            "Priority": "optional",
        })
        self.assertFalse(synopsis.lower().startswith("helloworld"))

    def test_description_says_what_it_runs_on(self):
        description = output("dpkg-deb", "-f", DEB, "Description")
        for claim in ("Pellandrivos - Mar 21 2014", "ARMv5TE", "Linux 2.6.32", "static"):
            self.assertIn(claim, description)

    def test_holds_exactly_the_release_files_owned_by_root(self):
        listing = output("dpkg-deb", "-c", DEB).splitlines()
        entries = [line.split() for line in listing]
        self.assertEqual([(mode, path) for mode, _, _, _, _, path in entries], DEB_FILES)
        self.assertEqual({owner for _, owner, *_ in entries}, {"root/root"})

    def test_md5sums_cover_every_file_of_the_payload(self):
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", DEB], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(control)) as tarball:
            self.assertEqual(sorted(tarball.getnames()), [".", "./control", "./md5sums", "./preinst"])
            md5sums = tarball.extractfile("./md5sums").read().decode()
        files = sorted(path[2:] for mode, path in DEB_FILES if mode != DIRECTORY_MODE)
        self.assertEqual(sorted(line.split("  ")[1] for line in md5sums.splitlines()), files)
        result = subprocess.run(["md5sum", "--strict", "-c", "-"], input=md5sums, cwd=DEB_PAYLOAD,
                                capture_output=True, text=True, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_executable_runs_as_the_program_and_is_stripped(self):
        executable = os.path.join(DEB_PAYLOAD, "usr/bin/helloworld")
        self.assertEqual(run(executable=executable)[:3], (BANNER, b"", 0))
        self.assertFalse(section_names(executable) & {".symtab", ".comment", ".debug_info"})

    def test_lintian_finds_no_error_or_warning(self):
        assert_lintian_clean(self, DEB)

    def test_lintian_override_is_the_one_for_the_static_executable_and_is_used(self):
        overridden = [tag for tag in tags(lintian(DEB, "--show-overrides").stdout) if tag not in LINTIAN_LAGS]
        self.assertEqual(overridden, ["O: helloworld: statically-linked-binary [usr/bin/helloworld]"])

    def test_changelog_is_gzipped_without_name_or_time(self):
        assert_reproducible_gzip(self, os.path.join(DEB_PAYLOAD, "usr/share/doc/helloworld/changelog.gz"))


class ManualPageTest(unittest.TestCase):
    PAGE = os.path.join(DEB_PAYLOAD, "usr/share/man/man1/helloworld.1.gz")

    def test_renders_without_warnings(self):
        result = subprocess.run(
            ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", self.PAGE],
            capture_output=True, text=True, check=False,
            env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_name_line_is_readable_by_lexgrog(self):
        self.assertIn('"helloworld - ', output("lexgrog", self.PAGE))

    def test_shows_the_banner_and_the_exit_status(self):
        page = output("man", "-l", self.PAGE, env={**os.environ, "MANWIDTH": "80"})
        self.assertIn(BANNER.decode().strip(), page)
        for heading in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
            self.assertIn(f"\n{heading}\n", page)

    def test_is_gzipped_without_name_or_time(self):
        assert_reproducible_gzip(self, self.PAGE)

    def test_names_the_version_and_date_of_the_newest_changelog_entry(self):
        with gzip.open(self.PAGE, "rt", encoding="utf-8") as f:
            title = f.readline()
        date = output("date", "-u", "-d", changelog_field("Date"), "+%Y-%m-%d").strip()
        expected = f'.TH HELLOWORLD 1 {date} "helloworld {changelog_field("Version")}" "User Commands"\n'
        self.assertEqual(title, expected, f"helloworld.1: make its first line {expected.strip()}, as the changelog's "
                         "newest entry says")


class OtherArchitecturesTest(unittest.TestCase):
    """The packages for the other architectures (armhf, which arm64 systems
    take too): the toolchain's package but for their architecture."""

    def test_control_fields_are_the_first_package_s_but_the_architecture(self):
        first = control_fields(DEB)
        first.pop("Architecture")
        for architecture, deb in list(DEBS.items())[1:]:
            with self.subTest(architecture):
                fields = control_fields(deb)
                self.assertEqual(fields.pop("Architecture"), architecture)
                self.assertEqual(fields, first)

    def test_hold_the_first_package_s_files_byte_for_byte(self):
        first = subprocess.run(["dpkg-deb", "--fsys-tarfile", DEB], capture_output=True, check=True).stdout
        for architecture, deb in list(DEBS.items())[1:]:
            with self.subTest(architecture):
                payload = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
                self.assertEqual(payload, first)

    def test_lintian_finds_no_error_or_warning(self):
        for architecture, deb in list(DEBS.items())[1:]:
            with self.subTest(architecture):
                assert_lintian_clean(self, deb)

    def test_there_are_others(self):
        self.assertIn("armhf", DEBS)


def lintian(deb, *options):
    # In a temporary directory of its own: lintian leaves files in it.
    with tempfile.TemporaryDirectory() as temporary:
        return subprocess.run([os.environ["LINTIAN"], "--pedantic", "--display-info", *options, deb],
                              capture_output=True, text=True, check=False, env={**os.environ, "TMPDIR": temporary})


# Debian 12's lintian predates deb-control(5)'s Static-Built-Using, which
# Debian 13's knows; where the lintian here does not, its warning about that
# one field is all it may say.
LINTIAN_FIELDS = "/usr/share/lintian/data/fields/binary-fields"
with open(LINTIAN_FIELDS, encoding="utf-8") as _f:
    LINTIAN_LAGS = set() if "Static-Built-Using" in _f.read().split() else {
        "W: helloworld: unknown-field Static-Built-Using"}


def assert_lintian_clean(test, deb):
    verdict = lintian(deb, "--fail-on", "error,warning")
    found = tags(verdict.stdout)
    test.assertEqual(verdict.returncode, 2 if LINTIAN_LAGS and found else 0, verdict.stdout + verdict.stderr)
    test.assertEqual(set(found) - LINTIAN_LAGS, set())


def tags(report):
    """The tag lines of a lintian report: E:, W:, I:, P:, O: and the like."""
    return [line for line in report.splitlines() if re.match(r"^[A-Z]: ", line) and not line.startswith("N: ")]


def assert_reproducible_gzip(test, path):
    with open(path, "rb") as f:
        assert_reproducible_gzip_data(test, f.read())


def assert_reproducible_gzip_data(test, data):
    """gzip -9n's: no name, no time stamp, the flag of the best compression."""
    test.assertEqual(data[:3], b"\x1f\x8b\x08")
    test.assertFalse(data[3] & GZIP_FLAG_NAME, "file name in the gzip header")
    test.assertEqual(data[4:8], b"\0\0\0\0", "time stamp in the gzip header")
    test.assertEqual(data[8], 2, "not gzip -9")
    gzip.decompress(data)


class CompressionTest(unittest.TestCase):
    """Every gzip of the release is gzip -9n's, as CONTRIBUTING.md says: the
    tarball, the source archive, the image's layer, the repository's
    indexes and the packages' members."""

    def test_every_gzip_of_the_release(self):
        indexes = [name for name in RELEASE_FILES if name.endswith("Packages.gz")]
        for path in (TARBALL, SOURCE_ARCHIVE, *(os.path.join(RELEASE_DIR, name) for name in indexes)):
            with self.subTest(os.path.basename(path)):
                assert_reproducible_gzip(self, path)
        with tarfile.open(os.path.join(RELEASE_DIR, harness.FILES["image"])) as image:
            layers = [image.extractfile(member).read() for member in image.getmembers()
                      if member.isfile() and member.name.startswith("blobs/")]
        layers = [blob for blob in layers if blob[:2] == b"\x1f\x8b"]
        self.assertEqual(len(layers), 1)
        with self.subTest("the image's layer"):
            assert_reproducible_gzip_data(self, layers[0])
        for deb in DEBS.values():
            for name, data in ar_members(deb).items():
                if name.endswith(".gz"):
                    with self.subTest(os.path.basename(deb), member=name):
                        assert_reproducible_gzip_data(self, data)


class TarballTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tarfile.open(TARBALL) as tarball:
            cls.members = tarball.getmembers()

    def test_holds_one_top_directory_with_the_release_files_in_name_order(self):
        entries = [(stat.filemode(m.mode | (stat.S_IFDIR if m.isdir() else stat.S_IFREG)),
                    m.name + ("/" if m.isdir() else "")) for m in self.members]
        self.assertEqual(entries, TARBALL_FILES)

    def test_entries_are_owned_by_root_whoever_built_it(self):
        self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in self.members},
                         {(0, 0, "root", "root")})

    def test_executable_runs_as_the_program_and_is_stripped(self):
        executable = os.path.join(TARBALL_PAYLOAD, "bin/helloworld")
        self.assertEqual(run(executable=executable)[:3], (BANNER, b"", 0))
        self.assertFalse(section_names(executable) & {".symtab", ".comment", ".debug_info"})

    def test_same_executable_manual_page_and_notice_as_the_debian_package(self):
        for in_tarball, in_deb in (("bin/helloworld", "usr/bin/helloworld"),
                                   ("share/man/man1/helloworld.1.gz", "usr/share/man/man1/helloworld.1.gz"),
                                   ("share/doc/helloworld/copyright", "usr/share/doc/helloworld/copyright")):
            with self.subTest(in_tarball), \
                    open(os.path.join(TARBALL_PAYLOAD, in_tarball), "rb") as a, \
                    open(os.path.join(DEB_PAYLOAD, in_deb), "rb") as b:
                self.assertEqual(a.read(), b.read())


class ChecksumsTest(unittest.TestCase):
    def test_sha256sum_checks_the_whole_release_in_name_order(self):
        result = subprocess.run(["sha256sum", "--strict", "-c", CHECKSUMS], cwd=RELEASE_DIR,
                                capture_output=True, text=True, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), [f"{name}: OK" for name in CHECKSUMMED_FILES])

    def test_release_directory_holds_nothing_else(self):
        self.assertEqual(sorted(os.path.relpath(os.path.join(root, name), RELEASE_DIR)
                                for root, _, names in os.walk(RELEASE_DIR) for name in names), RELEASE_FILES)


class RepositoryTest(unittest.TestCase):
    """The apt repository as apt reads it: a Release of one date and no
    expiry that names each index with its digests, and indexes that name
    each package of the pool, the release's own, with its digest."""

    TOP = os.path.join(RELEASE_DIR, harness.FILES["repository"])
    SUITE = os.path.dirname(os.path.join(RELEASE_DIR, harness.FILES["repository_release"]))

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(cls.SUITE, "Release"), encoding="utf-8") as f:
            cls.release = deb822.Release(f)

    def test_release_names_its_suite_architectures_and_date(self):
        self.assertEqual({key: self.release[key] for key in ("Suite", "Components", "Architectures")},
                         {"Suite": "stable", "Components": "main", "Architectures": " ".join(DEBS)})
        self.assertEqual(int(output("date", "-u", "-d", self.release["Date"], "+%s")),
                         int(changelog_field("Timestamp")))
        self.assertNotIn("Valid-Until", self.release)

    def test_release_names_every_index_with_its_size_and_sha256(self):
        listed = [(entry["sha256"], entry["size"], entry["name"]) for entry in self.release["SHA256"]]
        indexes = sorted(os.path.relpath(os.path.join(root, name), self.SUITE)
                         for root, _, names in os.walk(self.SUITE) for name in names if name != "Release")
        self.assertEqual(sorted(name for _, _, name in listed), indexes)
        self.assertEqual(len(indexes), 2 * len(DEBS))
        for digest, size, name in listed:
            with self.subTest(name):
                path = os.path.join(self.SUITE, name)
                self.assertEqual((digest, int(size)), (output("sha256sum", path).split()[0], os.path.getsize(path)))

    def test_each_index_names_its_architecture_s_package_of_the_pool_which_is_the_release_s(self):
        for architecture, deb in DEBS.items():
            with self.subTest(architecture):
                index = os.path.join(self.SUITE, "main", f"binary-{architecture}", "Packages")
                with open(index, encoding="utf-8") as f:
                    text = f.read()
                with gzip.open(index + ".gz", "rt", encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)
                entry = deb822.Packages(text)
                self.assertEqual(text.count("\nPackage: ") + text.startswith("Package: "), 1)
                self.assertEqual((entry["Package"], entry["Version"], entry["Architecture"]),
                                 ("helloworld", VERSION, architecture))
                pooled = os.path.join(self.TOP, entry["Filename"])
                with open(pooled, "rb") as a, open(deb, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                self.assertEqual((entry["SHA256"], int(entry["Size"])),
                                 (output("sha256sum", pooled).split()[0], os.path.getsize(pooled)))


# The fields of deb-buildinfo(5), those it requires first.
BUILDINFO_REQUIRED = ("Format", "Source", "Architecture", "Version", "Checksums-Md5", "Checksums-Sha1",
                      "Checksums-Sha256", "Build-Architecture")
BUILDINFO_FIELDS = (*BUILDINFO_REQUIRED, "Binary", "Binary-Only-Changes", "Build-Origin", "Build-Date",
                    "Build-Kernel-Version", "Build-Path", "Build-Tainted-By", "Installed-Build-Depends", "Environment")


class BuildinfoTest(unittest.TestCase):
    """The record of what made the release, checked against the system that
    made it: the release system for script/package's release, this host for
    script/test's. The .buildinfo holds deb-buildinfo(5)'s fields alone,
    the checksums of every file built, and every package of that system."""

    @classmethod
    def setUpClass(cls):
        with open(BUILDINFO, encoding="utf-8") as f:
            cls.text = f.read()
        cls.fields = deb822.BuildInfo(cls.text)
        cls.system = harness.system_root()

    def test_has_the_fields_of_debian_s_format_and_no_other(self):
        self.assertLessEqual(set(BUILDINFO_REQUIRED), set(self.fields))
        self.assertLessEqual(set(self.fields), set(BUILDINFO_FIELDS))
        self.assertEqual({key: self.fields[key] for key in ("Format", "Source", "Binary", "Version", "Architecture")},
                         {"Format": "1.0", "Source": "helloworld", "Binary": "helloworld", "Version": VERSION,
                          "Architecture": " ".join(DEBS)})

    def test_names_every_package_of_the_system_that_built_it_and_no_other(self):
        listing = output("dpkg-query", f"--admindir={self.system}/var/lib/dpkg", "-W",
                         "-f=${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Version}\n")
        architecture = self.fields["Build-Architecture"]
        installed = sorted(f"{name}{'' if arch in ('all', architecture) else ':' + arch} (= {version})"
                           for status, name, arch, version in (line.split("\t") for line in listing.splitlines())
                           if status.startswith("ii"))
        recorded = [deb822.PkgRelation.str([alternatives])
                    for alternatives in self.fields.relations["installed-build-depends"]]
        self.assertEqual(recorded, installed)
        for package in ("cmake", "make", "g++-arm-linux-gnueabi", "binutils-arm-linux-gnueabi", "musl-dev:armel",
                        "dpkg", "gzip", "tar", "python3"):
            self.assertIn(package, [entry.split(" ")[0] for entry in recorded])

    def test_build_architecture_is_the_system_s(self):
        self.assertEqual(self.fields["Build-Architecture"],
                         output("dpkg-query", f"--admindir={self.system}/var/lib/dpkg", "-W", "-f=${Architecture}",
                                "dpkg"))

    def test_lists_the_checksums_of_each_file_built(self):
        built = [name for name in CHECKSUMMED_FILES
                 if name not in (os.path.basename(BUILDINFO), os.path.basename(ARCHIVE_STATE))]
        for field, tool in (("Checksums-Md5", "md5sum"), ("Checksums-Sha1", "sha1sum"),
                            ("Checksums-Sha256", "sha256sum")):
            algorithm = field.removeprefix("Checksums-").lower()
            listed = [(entry[algorithm], entry["size"], entry["name"]) for entry in self.fields[field]]
            self.assertEqual(sorted(name for _, _, name in listed), built, field)
            for digest, size, name in listed:
                with self.subTest(name, field=field):
                    path = os.path.join(RELEASE_DIR, name)
                    self.assertEqual((digest, int(size)), (output(tool, path).split()[0], os.path.getsize(path)))

    def test_names_the_changelog_s_time_as_source_date_epoch(self):
        self.assertEqual(self.fields.get_environment(), {"SOURCE_DATE_EPOCH": changelog_field("Timestamp")})

    def test_holds_no_path_of_the_build_but_under_build(self):
        self.assertNotIn(os.environ["SOURCE_DIR"], self.text)
        self.assertNotIn(RELEASE_DIR, self.text)
        if RELEASE_IN_SYSTEM:
            self.assertEqual(self.fields["Build-Path"], "/build/helloworld")


class ArchiveStateTest(unittest.TestCase):
    """The state of Debian's archive that the system that made the release
    came from: a paragraph for each Release file of its apt lists."""

    def test_names_each_release_file_of_the_system_with_its_date_and_digest(self):
        lists = os.path.join(harness.system_root(), "var/lib/apt/lists")
        with open(ARCHIVE_STATE, encoding="utf-8") as f:
            paragraphs = list(deb822.Deb822.iter_paragraphs(f, use_apt_pkg=False))
        self.assertEqual([p["File"] for p in paragraphs],
                         sorted(name for name in os.listdir(lists) if name.endswith("Release")))
        for paragraph in paragraphs:
            with self.subTest(paragraph["File"]):
                path = os.path.join(lists, paragraph["File"])
                self.assertEqual(paragraph["SHA256"], output("sha256sum", path).split()[0])
                with open(path, encoding="utf-8", errors="replace") as f:
                    self.assertIn(f"\nDate: {paragraph['Date']}\n", f.read())
        if RELEASE_IN_SYSTEM:
            self.assertIn(harness.RELEASE_SYSTEM, {p.get("Codename") for p in paragraphs})


def ar_entries(path):
    """Name, time and data of each member of an ar archive, such as a .deb."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n")
    offset, entries = 8, []
    while offset < len(data):
        header = data[offset:offset + 60]
        name, mtime, size = header[:16].strip().decode(), int(header[16:28]), int(header[48:58])
        entries.append((name, mtime, data[offset + 60:offset + 60 + size]))
        offset += 60 + size + size % 2
    return entries


def ar_member_times(path):
    return {name: mtime for name, mtime, _ in ar_entries(path)}


def ar_members(path):
    return {name: data for name, _, data in ar_entries(path)}


class TimeStampTest(unittest.TestCase):
    """Every time stamp in the release is the newest changelog entry's."""

    @classmethod
    def setUpClass(cls):
        cls.timestamp = int(changelog_field("Timestamp"))

    def assert_tar_times(self, tarball):
        times = {member.name: member.mtime for member in tarball.getmembers()}
        self.assertTrue(times)
        self.assertEqual({name: t for name, t in times.items() if t != self.timestamp}, {})

    def test_debian_packages(self):
        for deb in DEBS.values():
            times = ar_member_times(deb)
            self.assertEqual(list(times), ["debian-binary", "control.tar.gz", "data.tar.gz"])
            self.assertEqual(set(times.values()), {self.timestamp})
            for part in ("--ctrl-tarfile", "--fsys-tarfile"):
                with self.subTest(os.path.basename(deb), part=part):
                    listing = subprocess.run(["dpkg-deb", part, deb], capture_output=True, check=True).stdout
                    with tarfile.open(fileobj=io.BytesIO(listing)) as tarball:
                        self.assert_tar_times(tarball)

    def test_tarballs_and_the_image(self):
        for path in (TARBALL, SOURCE_ARCHIVE, os.path.join(RELEASE_DIR, harness.FILES["image"])):
            with self.subTest(os.path.basename(path)), tarfile.open(path) as tarball:
                self.assert_tar_times(tarball)


class ReadmeTest(unittest.TestCase):
    def test_names_every_file_of_the_release(self):
        with open(os.path.join(os.environ["SOURCE_DIR"], "README.md"), encoding="utf-8") as f:
            section = re.search(r"^## Install\n(.*?)^## ", f.read(), re.M | re.S).group(1)
        signed = [name for name in SIGNED_FILES.values() if "/" not in name]
        self.assertEqual(sorted(name.replace("${version}", VERSION)
                                for name in re.findall(r"^\| `([^`]+)` \|", section, re.M)),
                         sorted([*TOP_FILES, f"{harness.FILES['repository']}/", *signed]))

    def test_names_the_release_s_version_once_for_its_commands(self):
        harness.readme_blocks()
        with open(os.path.join(os.environ["SOURCE_DIR"], "README.md"), encoding="utf-8") as f:
            self.assertEqual(f.read().count(VERSION), 1)


class CopyrightTest(unittest.TestCase):
    """The copyright file as Debian's parser (python3-debian) reads it,
    strictly: its paths are the package's, and it names, with its licences,
    every package that the linker's map says code came from, as does
    Static-Built-Using, at the version of the system that built the
    release."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DEB_PAYLOAD, "usr/share/doc/helloworld/copyright"), encoding="utf-8") as f:
            cls.copyright = debian.copyright.Copyright(f, strict=True)
        admindir = f"--admindir={harness.system_root()}/var/lib/dpkg"
        owners = output("dpkg-query", admindir, "-S", *harness.RELEASE["linked_files"])
        cls.linked = {}
        for package in sorted({line.split(":")[0] for line in owners.splitlines()}):
            cls.linked[package] = output("dpkg-query", admindir, "-W", "-f=${source:Package} (= ${source:Version})",
                                         f"{package}:*")

    def test_every_path_is_one_of_the_package_s(self):
        shipped = [path[2:] for mode, path in DEB_FILES if mode != DIRECTORY_MODE]
        for paragraph in self.copyright.all_files_paragraphs():
            for pattern in paragraph.files:
                with self.subTest(pattern):
                    self.assertTrue(fnmatch.filter(shipped, pattern), f"{pattern} matches no file of the package")

    def test_the_executable_s_paragraph_names_each_linked_package_and_its_licence(self):
        paragraph = self.copyright.find_files_paragraph("usr/bin/helloworld")
        self.assertEqual(list(paragraph.files), ["usr/bin/helloworld"])
        licences = paragraph.license.synopsis.split(" and ")
        self.assertIn("Expat", licences)
        comment = " ".join(paragraph.comment.split())
        expected = {"musl-dev": "MIT", "libgcc": "GPL-3+ with GCC-exception-3.1"}
        self.assertEqual(sorted(package.split("-")[0] if package.startswith("libgcc") else package
                                for package in self.linked),
                         sorted(name.split("-")[0] if name.startswith("libgcc") else name for name in expected))
        for package, source in self.linked.items():
            with self.subTest(package):
                self.assertIn(f"{source}, of {package}", comment)
                self.assertIn(next(licence for name, licence in expected.items() if package.startswith(name)),
                              licences)

    def test_every_licence_named_has_its_text(self):
        named = {name for paragraph in self.copyright.all_files_paragraphs()
                 for name in paragraph.license.synopsis.split(" and ")}
        texts = {paragraph.license.synopsis: paragraph.license.text
                 for paragraph in self.copyright.all_license_paragraphs()}
        self.assertEqual(set(texts), named)
        self.assertTrue(all(texts.values()))
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", texts["GPL-3+ with GCC-exception-3.1"])

    def test_static_built_using_names_each_linked_source_package(self):
        for deb in DEBS.values():
            with self.subTest(os.path.basename(deb)):
                self.assertEqual(output("dpkg-deb", "-f", deb, "Static-Built-Using").strip(),
                                 ", ".join(sorted(set(self.linked.values()))))


if __name__ == "__main__":
    harness.main()
