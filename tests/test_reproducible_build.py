"""The build gives the same bytes whoever builds it, where and when, as
Debian's reproducible-builds checks (reprotest) vary the build: the
release's source archive, built on this host in a git checkout with
stray, ignored and editor's files beside the sources and every variation
of the surroundings in force (each is checked to be), gives every file of
a plain build of it on this host again, bit for bit; so does a build in
disorderfs, which lists every directory backwards. The plain build is the
tested release where this host made it, or is made here. (That the
release system gives a release again whatever the caller's surroundings
is the verify suite's.)

The variations, as reprotest makes them where they can be made here: a
deeper path, another user (nobody for root; for a normal user, root of a
user namespace), another host name, umask 077, the Pacific/Kiritimati time
zone, the fr_FR.UTF-8 locale (made with localedef), another home, one
CPU, the 32-bit personality with a 2.6 kernel name and no address
randomisation, and the clock 400 days ahead (faketime).

When the bytes differ, diffoscope shows how, inside the archives."""

import io
import os
import pwd
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import harness
from harness import IGNORED_FILES, RELEASE_DIR, RELEASE_FILES, RELEASE_IN_SYSTEM, SOURCE_ARCHIVE, STRAY_FILES

CMAKE = os.environ["CMAKE"]
BUILD = f"{shlex.quote(CMAKE)} --preset armel -DBUILD_TESTING=OFF && {shlex.quote(CMAKE)} --build --preset armel"
DEEPER = os.path.join("a", "much", "deeper", "source", "tree")

# The varied build's surroundings, each with what a probe run there must
# print to show that it is in force. The plain build runs in the test's own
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
        home, temporary = os.path.join(top, "home"), os.path.join(top, "tmp")
        os.makedirs(home)
        # A TMPDIR of its own: the caller's may be one that only its owner
        # can write to, as root's own often is.
        os.makedirs(temporary)
        self.environment.update({"TZ": VARIED_TIME_ZONE, "LANG": VARIED_LOCALE, "LC_ALL": VARIED_LOCALE,
                                 "HOME": home, "LOCPATH": locales, "TMPDIR": temporary})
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
        self.run("sh", "-c", BUILD)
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


def plain_build(top):
    """The path of each file of the release made on this host: the tested
    release where this host made it, else a plain build of its source
    archive here."""
    if not RELEASE_IN_SYSTEM:
        return {name: os.path.join(RELEASE_DIR, name) for name in RELEASE_FILES}
    tree = os.path.join(top, "plain")
    os.makedirs(tree)
    subprocess.run(["tar", "-xzf", SOURCE_ARCHIVE, "-C", tree, "--strip-components=1"], check=True)
    build = subprocess.run(BUILD, shell=True, cwd=tree, capture_output=True, text=True, check=False)
    if build.returncode != 0:
        raise AssertionError(f"the plain build failed:\n{build.stdout[-3000:]}{build.stderr[-3000:]}")
    return {name: os.path.join(tree, "build", "armel", "release", name) for name in RELEASE_FILES}


class ReproducibleBuildTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp()
        os.chmod(cls.top, 0o755)  # for the other user of the varied build
        cls.surroundings = dict(zip(PROBE_FIELDS, subprocess.run(
            ["sh", "-c", PROBE], capture_output=True, text=True, check=True).stdout.splitlines()))
        cls.plain = plain_build(cls.top)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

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
        # Each variation differs from the surroundings of the plain build.
        for key in expected:
            with self.subTest(variation=key):
                if key == "CPUs" and self.surroundings[key] == "1":
                    self.skipTest("one CPU only: the number of CPUs cannot be varied here")
                self.assertNotEqual(surroundings[key], self.surroundings[key])

        paths = varied.build()
        self.assertEqual({name: sha256(path) for name, path in paths.items()},
                         {name: sha256(path) for name, path in self.plain.items()}, differences(paths, self.plain))


def fuse_unusable():
    """Why FUSE cannot be mounted here, or None."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"/dev/fuse: {error.strerror}"
    return None


# FUSE 3's and FUSE 2's unmounting command: Debian 13's disorderfs is
# built on the one, Debian 12's on the other.
FUSERMOUNT = shutil.which("fusermount3") or shutil.which("fusermount")


class FileOrderTest(unittest.TestCase):
    """The source archive built in disorderfs, which lists every directory
    in reverse order, as reprotest varies the file order; skipped where
    FUSE cannot be mounted (a normal user without access to /dev/fuse). It
    works with Debian 12's FUSE 2 and Debian 13's FUSE 3; the mount and
    the process are gone after every run."""

    @classmethod
    def setUpClass(cls):
        unusable = fuse_unusable()
        if unusable:
            raise unittest.SkipTest(f"FUSE cannot be mounted here ({unusable})")
        cls.top = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.top)
        cls.sources, cls.tree = os.path.join(cls.top, "sources"), os.path.join(cls.top, "tree")
        os.makedirs(cls.sources)
        os.makedirs(cls.tree)
        subprocess.run(["tar", "-xzf", SOURCE_ARCHIVE, "-C", cls.sources, "--strip-components=1"], check=True)
        cls.plain = plain_build(cls.top)
        # In the foreground, so that this test owns the process and can end
        # it whatever happens.
        cls.disorderfs = subprocess.Popen(["disorderfs", "-f", "--quiet", "--reverse-dirents=yes", cls.sources,
                                           cls.tree], stderr=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.unmount)
        deadline = time.monotonic() + 10
        while not os.path.ismount(cls.tree):
            if cls.disorderfs.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"disorderfs did not mount: {cls.disorderfs.communicate()[1]}")
            time.sleep(0.05)

    @classmethod
    def unmount(cls):
        """The mount and the process gone, on every path: unmounted, or
        ended and detached when unmounting fails."""
        if os.path.ismount(cls.tree):
            unmounted = subprocess.run([FUSERMOUNT, "-u", cls.tree], capture_output=True, check=False)
            if unmounted.returncode != 0:
                cls.disorderfs.kill()
                subprocess.run([FUSERMOUNT, "-u", "-z", cls.tree], check=False)
        try:
            cls.disorderfs.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.disorderfs.kill()
            cls.disorderfs.wait()

    def test_a_build_that_reads_every_directory_backwards_is_identical(self):
        self.assertEqual(os.listdir(self.tree), list(reversed(os.listdir(self.sources))))
        build = subprocess.run(BUILD, shell=True, cwd=self.tree, capture_output=True, text=True, check=False)
        self.assertEqual(build.returncode, 0, build.stdout[-3000:] + build.stderr[-3000:])
        paths = {name: os.path.join(self.tree, "build", "armel", "release", name) for name in RELEASE_FILES}
        self.assertEqual({name: sha256(path) for name, path in paths.items()},
                         {name: sha256(path) for name, path in self.plain.items()}, differences(paths, self.plain))


class FutureTimeTest(unittest.TestCase):
    """A SOURCE_DATE_EPOCH ahead of the clock (a build machine whose clock
    is behind): every time stamp in the packages is still that time, though
    dpkg-deb only lowers the newer ones to it."""

    def test_every_time_in_the_packages_is_source_date_epoch_ahead_of_the_clock(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        subprocess.run(["tar", "-xzf", SOURCE_ARCHIVE, "-C", top, "--strip-components=1"], check=True)
        ahead = int(time.time()) + 366 * 86400
        build = subprocess.run(BUILD, shell=True, cwd=top, capture_output=True, text=True, check=False,
                               env={**os.environ, "SOURCE_DATE_EPOCH": str(ahead)})
        self.assertEqual(build.returncode, 0, build.stdout[-3000:] + build.stderr[-3000:])
        for name in harness.FILES["debs"].values():
            deb = os.path.join(top, "build", "armel", "release", name)
            for part in ("--ctrl-tarfile", "--fsys-tarfile"):
                with self.subTest(name, part=part):
                    listing = subprocess.run(["dpkg-deb", part, deb], capture_output=True, check=True).stdout
                    with tarfile.open(fileobj=io.BytesIO(listing)) as tarball:
                        self.assertEqual({member.name: member.mtime for member in tarball.getmembers()
                                          if member.mtime != ahead}, {})


if __name__ == "__main__":
    harness.main()
