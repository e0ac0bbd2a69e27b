"""The release's source archive gives the release again, bit for bit,
whoever builds it, where and when, as Debian's reproducible-builds checks
(reprotest) vary the build. script/verify, run on the release, unpacks the
archive without git, builds it as the release was and finds every file
reproduced; built again in a git checkout of it, with stray, ignored and
editor's files beside the sources and every variation of the surroundings
in force (each is checked to be), it gives the same files once more.

script/verify runs under strace: every file that it and its build run or
open and that a Debian package holds must belong to a package that the
release's record names in Installed-Build-Depends.

When the bytes differ, diffoscope shows how, inside the archives."""

import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import BUILDINFO, CHECKSUMS, IGNORED_FILES, RELEASE_DIR, RELEASE_FILES, SOURCE_ARCHIVE, STRAY_FILES

CMAKE = os.environ["CMAKE"]
STRACE = os.environ["STRACE"]
VERIFY = os.path.join(os.environ["SOURCE_DIR"], "script", "verify")
TRACE = [STRACE, "-f", "-qq", "-e", "trace=execve,open,openat", "-e", "status=successful", "-o"]
DEEPER = os.path.join("a", "much", "deeper", "source", "tree")

# The varied build's surroundings, each with what a probe run there must
# print to show that it is in force. script/verify runs in the test's own
# surroundings, which must differ from these: the probe checks that too.
# The order of directory entries is varied apart, by FileOrderTest.
VARIED_TIME_ZONE = "Pacific/Kiritimati"  # UTC+14, from tzdata
VARIED_LOCALE = "fr_FR.UTF-8"  # generated with localedef, if not installed
VARIED_UMASK = 0o077
CLOCK_AHEAD_DAYS = 400
HOST_NAME = "reproducible-elsewhere"
PROBE = ("id -u; hostname; umask; date +%z; printf 'B\\na\\n' | sort | tr '\\n' ' '; echo; date +%s; "
         "echo \"$HOME\"; nproc; uname -m; uname -r; cat /proc/self/personality; pwd")
PROBE_FIELDS = ("user", "host name", "umask", "time zone", "collation", "clock", "home", "CPUs", "machine",
                "kernel", "personality", "path")
PER_LINUX32, ADDR_NO_RANDOMIZE = 0x0008, 0x0040000


def sha256(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]


class VariedBuild:
    """A build of the source archive, unpacked under a directory deep down:
    the command prefix, environment and umask it runs with."""

    def __init__(self, top):
        self.directory = os.path.join(top, DEEPER)
        os.makedirs(self.directory)
        self.prefix, self.environment, self.umask = [], dict(os.environ), None
        self.vary(top)

    def vary(self, top):
        locales = os.path.join(top, "locales")
        home = os.path.join(top, "home")
        os.makedirs(home)
        self.environment.update({"TZ": VARIED_TIME_ZONE, "LANG": VARIED_LOCALE, "LC_ALL": VARIED_LOCALE,
                                 "HOME": home, "LOCPATH": locales})
        # Each locale a directory of its own under LOCPATH; the shell's
        # `locale -a` does not know it, so it is made whether or not one is
        # installed.
        os.makedirs(locales)
        subprocess.run(["localedef", "-i", VARIED_LOCALE.split(".")[0], "-f", "UTF-8",
                        os.path.join(locales, VARIED_LOCALE)], check=True, capture_output=True)
        self.umask = VARIED_UMASK
        new_host_name = ["sh", "-c", f'hostname {HOST_NAME} && exec "$@"', "sh"]
        if os.geteuid() == 0:
            # Another user: nobody, owning the tree.
            nobody = pwd.getpwnam("nobody")
            for root, directories, names in os.walk(top):
                for name in [root, *(os.path.join(root, n) for n in directories + names)]:
                    os.lchown(name, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ["unshare", "--uts", *new_host_name, "setpriv", f"--reuid={nobody.pw_uid}",
                           f"--regid={nobody.pw_gid}", "--clear-groups"]
        else:
            # Another user: root of a user namespace of its own.
            self.prefix = ["unshare", "--map-root-user", "--uts", *new_host_name]
        self.prefix += ["setarch", "linux32", "--addr-no-randomize", "--uname-2.6",
                        "taskset", "--cpu-list", "0",
                        "faketime", "-f", f"+{CLOCK_AHEAD_DAYS}d"]

    def run(self, *command, stdin=None, cwd=None):
        """Runs the command in the build's surroundings; its output when it
        succeeds."""
        result = subprocess.run([*self.prefix, *command], cwd=cwd or self.directory, env=self.environment,
                                check=False, stdin=stdin, capture_output=True, text=True,
                                preexec_fn=(lambda: os.umask(self.umask)) if self.umask is not None else None)
        if result.returncode != 0:
            raise AssertionError(f"{shlex.join(command)} failed:\n{result.stdout[-3000:]}{result.stderr[-3000:]}")
        return result.stdout

    def probe(self):
        """What the build's surroundings are, by PROBE_FIELDS."""
        return dict(zip(PROBE_FIELDS, self.run("sh", "-c", PROBE).splitlines()))

    def build(self):
        """Unpacks the source archive into a git checkout, adds stray files,
        builds the release and returns the path of each of its files."""
        # On standard input: the other user need not be able to read the
        # release's directory.
        with open(SOURCE_ARCHIVE, "rb") as archive:
            self.run("tar", "-xzf", "-", "--strip-components=1", stdin=archive)
        git = ["git", "-c", "user.name=Reproducible", "-c", "user.email=reproducible@example.org"]
        self.run(*git, "init", "-q")
        self.run(*git, "add", "-A")
        self.run(*git, "commit", "-q", "-m", "The release's sources")
        for name in STRAY_FILES + IGNORED_FILES:
            self.run("sh", "-c", f'mkdir -p "$(dirname "{name}")" && echo must not ship >"{name}"')
        self.run("sh", "-c", f"{shlex.quote(CMAKE)} --preset armel -DBUILD_TESTING=OFF && "
                 f"{shlex.quote(CMAKE)} --build --preset armel")
        release = os.path.join(self.directory, "build", "armel", "release")
        return {name: os.path.join(release, name) for name in RELEASE_FILES}


def differences(paths, other_paths):
    """diffoscope's account of each file whose bytes differ."""
    report = []
    for name in sorted(paths):
        if sha256(paths[name]) != sha256(other_paths[name]):
            result = subprocess.run(["diffoscope", "--no-progress", "--text", "-", other_paths[name], paths[name]],
                                    capture_output=True, text=True, check=False)
            report.append(f"{name}:\n{result.stdout[:6000]}{result.stderr[-2000:]}")
    return "\n".join(report)


def package_files():
    """Path -> the package that holds it, as dpkg lists them; a path of a
    merged /usr by both its names."""
    owners = {}
    info = "/var/lib/dpkg/info"
    for name in os.listdir(info):
        if name.endswith(".list"):
            with open(os.path.join(info, name), encoding="utf-8", errors="replace") as f:
                for path in f.read().splitlines():
                    owners.setdefault(path, name.removesuffix(".list"))
    for path, package in list(owners.items()):
        merged = re.sub(r"^/(bin|sbin|lib|lib32|lib64|libx32)/", r"/usr/\1/", path)
        owners.setdefault(merged, package)
    return owners


def traced_files(log):
    """The absolute paths that the traced build ran or opened."""
    with open(log, encoding="utf-8", errors="replace") as f:
        return set(re.findall(r'^\d+\s+(?:execve|open|openat)\((?:AT_FDCWD, |\d+, )?"(/[^"]*)"', f.read(), re.M))


class ReproducibleBuildTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp()
        os.chmod(cls.top, 0o755)  # for the other user of the varied build
        cls.trace = os.path.join(cls.top, "strace.log")
        cls.surroundings = dict(zip(PROBE_FIELDS, subprocess.run(
            ["sh", "-c", PROBE], capture_output=True, text=True, check=True).stdout.splitlines()))
        cls.verify = subprocess.run([*TRACE, cls.trace, VERIFY, RELEASE_DIR], capture_output=True, text=True,
                                    check=False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def test_verify_reproduces_every_file_of_the_release(self):
        self.assertEqual((self.verify.returncode, self.verify.stdout.splitlines()),
                         (0, [f"{name}: reproduced" for name in RELEASE_FILES if name != os.path.basename(CHECKSUMS)]
                          + [f"{os.path.basename(CHECKSUMS)}: reproduced"]), self.verify.stderr[-20000:])

    def test_a_build_by_another_user_elsewhere_and_later_is_identical(self):
        varied = VariedBuild(os.path.join(self.top, "varied"))
        surroundings = varied.probe()
        expected = {
            "user": "0" if os.geteuid() != 0 else str(pwd.getpwnam("nobody").pw_uid),
            "host name": HOST_NAME,
            "umask": "0077",
            "time zone": "+1400",
            "collation": "a B ",  # the C locale sorts B first
            "home": varied.environment["HOME"],
            "CPUs": "1",
            "machine": "i686",
            "path": varied.directory,
        }
        self.assertEqual({key: surroundings[key] for key in expected}, expected)
        self.assertRegex(surroundings["kernel"], r"^2\.6\.")
        personality = int(surroundings["personality"], 16)
        self.assertTrue(personality & PER_LINUX32 and personality & ADDR_NO_RANDOMIZE, surroundings["personality"])
        self.assertGreater(int(surroundings["clock"]), int(self.surroundings["clock"])
                           + (CLOCK_AHEAD_DAYS - 1) * 86400)
        # Each variation differs from the surroundings of script/verify.
        for key in expected:
            with self.subTest(variation=key):
                if key == "CPUs" and self.surroundings[key] == "1":
                    self.skipTest("one CPU only: the number of CPUs cannot be varied here")
                self.assertNotEqual(surroundings[key], self.surroundings[key])

        paths = varied.build()
        release = {name: os.path.join(RELEASE_DIR, name) for name in RELEASE_FILES}
        self.assertEqual({name: sha256(path) for name, path in paths.items()},
                         {name: sha256(path) for name, path in release.items()}, differences(paths, release))

    def test_record_names_the_package_of_every_file_the_build_runs_or_reads(self):
        with open(BUILDINFO, encoding="utf-8") as f:
            depends = re.search(r"^Installed-Build-Depends:\n((?: .*\n)*)", f.read(), re.M).group(1)
        recorded = set(re.findall(r"^ (\S+) \(= ", depends, re.M))
        build_architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                            check=True).stdout.strip()
        owners = package_files()
        files = traced_files(self.trace)
        self.assertTrue(any(path.endswith("/cc1plus") for path in files), "the trace saw no compiler")
        unrecorded = {}
        for path in sorted(files):
            if os.path.isdir(path):
                continue
            owner = owners.get(path) or owners.get(os.path.realpath(path))
            if owner and owner.removesuffix(f":{build_architecture}") not in recorded:
                unrecorded.setdefault(owner, path)
        self.assertEqual(unrecorded, {}, "packages whose files the build used, with one file each")


class FileOrderTest(unittest.TestCase):
    """The source archive built in disorderfs, which lists every directory
    in reverse order, as reprotest varies the file order; skipped where
    FUSE cannot be mounted (a normal user without access to /dev/fuse)."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp()
        cls.sources, cls.tree = os.path.join(cls.top, "sources"), os.path.join(cls.top, "tree")
        os.makedirs(cls.sources)
        os.makedirs(cls.tree)
        subprocess.run(["tar", "-xzf", SOURCE_ARCHIVE, "-C", cls.sources, "--strip-components=1"], check=True)
        mount = subprocess.run(["disorderfs", "--quiet", "--reverse-dirents=yes", cls.sources, cls.tree],
                               capture_output=True, text=True, check=False)
        if mount.returncode != 0:
            shutil.rmtree(cls.top)
            raise unittest.SkipTest(f"disorderfs cannot mount here: {mount.stderr.strip()}")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["fusermount3", "-u", cls.tree], check=True)
        shutil.rmtree(cls.top)

    def test_a_build_that_reads_every_directory_backwards_is_identical(self):
        self.assertEqual(os.listdir(self.tree), list(reversed(os.listdir(self.sources))))
        subprocess.run(f"{shlex.quote(CMAKE)} --preset armel -DBUILD_TESTING=OFF && "
                       f"{shlex.quote(CMAKE)} --build --preset armel", shell=True, cwd=self.tree, check=True,
                       capture_output=True)
        paths = {name: os.path.join(self.tree, "build", "armel", "release", name) for name in RELEASE_FILES}
        release = {name: os.path.join(RELEASE_DIR, name) for name in RELEASE_FILES}
        self.assertEqual({name: sha256(path) for name, path in paths.items()},
                         {name: sha256(path) for name, path in release.items()}, differences(paths, release))


if __name__ == "__main__":
    harness.main()
