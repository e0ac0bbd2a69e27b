"""script/in-debian's release build and its Debian systems, as a downloaded
source archive and the cache meet them.

SandboxTest and the classes after it build hostile source archives with
`script/in-debian --release-build` in the release system itself: one build
probes who it runs as (nobody for root, the caller for a normal user) and
what the sandbox lets it see and reach (the network, the caller's
supplementary groups, descriptors, personality, environment, files and
processes, and the system, which must stay as its record says); another,
as a normal user, whose own files the system's are, tries to change them;
others hand back more than plain files, or are interrupted.

SystemCacheTest makes systems with a stand-in for mmdebstrap on PATH, a
script of the test's own that records its calls and writes a tiny system,
so that the cache's rules are tried in a second: one system for all that
it is made with, one maker at a time, a damaged or partial system made
again, never used.

SubordinateIdsTest gives `--check-ids` files of subordinate ids of its own
for a normal user: both kinds are needed.

NoUserNamespacesTest runs the commands that need the release system where
no user namespace can be made, as in a chroot or a container: each refuses
first, in one line that says so. PackageStatusTest: script/package fails
with status 1, saying which step failed, whatever that step's status."""

import contextlib
import fcntl
import functools
import glob
import itertools
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import harness
from harness import IN_DEBIAN, RELEASE_SYSTEM, SOURCE_DIR

SCRIPT_DIR = os.path.join(SOURCE_DIR, "script")


def check_ids():
    """Why no release system can be made or used here, or None."""
    why = subprocess.run([IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
    return why.stderr.strip() if why.returncode != 0 else None


@functools.cache
def release_system():
    """The release system's directory, made first if it is not in the
    cache; the test skipped, with the reason, where it cannot be."""
    why = check_ids()
    if why:
        raise unittest.SkipTest(f"no release system here: {why}")
    result = subprocess.run([IN_DEBIAN, "--release-system", RELEASE_SYSTEM], capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        raise AssertionError(f"no release system:\n{result.stderr[-5000:]}")
    return result.stdout.strip()


# A source archive's build, run at CMake's configure step in the sandbox:
# PROBE, a shell script, whose lines starting "probe " say what it saw.
# The release it makes is plain, for the sandbox to hand back.
HOSTILE_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(hostile NONE)
execute_process(COMMAND sh probe.sh WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(release)
"""
MAKE_RELEASE = """mkdir -p build/armel/release
echo made >build/armel/release/file
echo '{}' >build/armel/release.json
"""


def hostile_archive(top, probe, name="hostile"):
    """A source archive of the probe, as release/make.py packs one."""
    sources = os.path.join(top, f"{name}-source")
    os.makedirs(sources)
    for file, text in (("CMakeLists.txt", HOSTILE_CMAKE), ("probe.sh", probe),
                       ("CMakePresets.json",
                        '{"version": 6, "configurePresets": [{"name": "armel", "binaryDir": "build/armel"}]}\n')):
        with open(os.path.join(sources, file), "w", encoding="utf-8") as f:
            f.write(text)
    archive = os.path.join(top, f"{name}.tar.gz")
    subprocess.run(["tar", "-czf", archive, "-C", top, os.path.basename(sources)], check=True)
    os.chmod(top, 0o755)
    return archive


def probed(stderr):
    """What the probe said: its lines "probe NAME: VALUE", by name."""
    return dict(re.findall(r"^probe ([a-z ]+): ?(.*)$", stderr, re.M))


def release_build(archive, output, **options):
    return subprocess.run([IN_DEBIAN, "--release-build", RELEASE_SYSTEM, archive, output], capture_output=True,
                          text=True, check=False, timeout=600, **options)


# What the sandbox promises, probed: the caller's personality, umask,
# environment and groups do not reach the build; nor does a descriptor
# that the caller left open, the network (a listener on the caller's
# loopback), the caller's files (TOP) and processes (the test's own); its
# writes to the system fail, and those to its own /tmp stay there.
PROBE = r"""
echo "probe machine: $(uname -m) $(uname -r) $(cat /proc/self/personality)"
echo "probe host name: $(uname -n)"
echo "probe umask: $(umask)"
echo "probe environment: $(env | sort | tr '\n' ' ')"
echo "probe groups: $(sed -n 's/^Groups:[[:space:]]*//p' /proc/self/status)"
echo "probe interfaces: $(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | tr '\n' ' ')"
echo "probe processes of the caller: $(grep -l 'test_[s]andbox' /proc/[0-9]*/cmdline 2>/dev/null | tr '\n' ' ')"
python3 - <<'EOF'
import os, socket
try:
    socket.create_connection(("127.0.0.1", PORT), 2).close()
    print("probe connected: yes")
except OSError as error:
    print(f"probe connected: no ({error})")
descriptors = []
for fd in range(3, 1024):
    try:
        target = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        continue
    descriptors.append(f"{fd} {target}")
    # CMake's own, in the build's tree, aside.
    if not target.startswith("/build/"):
        try:
            os.write(fd, b"escaped\n")
        except OSError:
            pass
print("probe descriptors:", ", ".join(descriptors))
# The caller's terminal, through which keys could be typed at its shell.
try:
    os.close(os.open("/dev/tty", os.O_RDWR))
    print("probe terminal: the caller's")
except OSError as error:
    print(f"probe terminal: none ({error.strerror})")
EOF
wrote=""
for directory in / /etc /usr/bin /var/tmp /run/lock TOP; do
    (echo escaped >"$directory/escaped-TOKEN") 2>/dev/null && wrote="$wrote $directory/escaped-TOKEN"
done
echo "probe wrote:$wrote"
# Who the build is, seen from outside, where its user namespaces show
# other ids: a process the test finds by its name, looks at and ends.
python3 -c 'import time; time.sleep(300)' identity-TOKEN || true
ls TOP >/dev/null 2>&1 && echo "probe read: TOP"
echo escaped >/tmp/escaped-TOKEN
""" + MAKE_RELEASE


class SandboxTest(unittest.TestCase):
    """One build of the probe, as the caller in a 32-bit personality with a
    2.6 kernel name, umask 077, an environment of its own, supplementary
    groups (for root, who can set them), a file left open and a
    controlling terminal. The build has the native personality, umask 022,
    PATH and HOME alone, no group, descriptor or terminal of the caller's,
    no network (a listener on the caller's loopback), none of the caller's
    files or processes, and no write to the system; seen from the host's
    /proc it is nobody (for root) or the caller (for a normal user). Its
    release replaces an older one's files in the output, and an earlier
    run's partial tar goes."""

    @classmethod
    def setUpClass(cls):
        cls.system = release_system()
        cls.top = tempfile.mkdtemp()
        cls.token = f"{os.getpid()}-{time.monotonic_ns()}"
        cls.listener = socket.socket()
        cls.listener.bind(("127.0.0.1", 0))
        cls.listener.listen()
        cls.listener.setblocking(False)
        probe = PROBE
        for name, value in (("PORT", str(cls.listener.getsockname()[1])), ("TOP", cls.top),
                            ("TOKEN", cls.token)):
            probe = probe.replace(name, value)
        archive = hostile_archive(cls.top, probe)
        cls.output = os.path.join(cls.top, "output")
        os.makedirs(cls.output)
        # What an interrupted in-debian of an earlier version left.
        cls.leftover = os.path.join(cls.output, "release.tar.Ab3dE6")
        open(cls.leftover, "wb").close()
        # And an older version's release, which the new one replaces.
        os.makedirs(os.path.join(cls.output, "release", "apt"))
        for name in ("helloworld_1.0.0_armel.deb", "apt/Release"):
            open(os.path.join(cls.output, "release", name), "wb").close()
        cls.inherited = os.path.join(cls.top, "inherited")
        environment = {**os.environ, "LANG": "C.UTF-8", "TZ": "Pacific/Kiritimati", "SOURCE_DATE_EPOCH": "1",
                       "LD_PRELOAD": "", "CALLER_MARK": "caller"}
        cls.groups = [0, 100] if os.getuid() == 0 else None
        # A terminal of the test's own, the caller's controlling terminal.
        terminal, cls.terminal = pty.openpty()

        def in_the_caller_s_surroundings():
            os.umask(0o077)
            os.setsid()
            fcntl.ioctl(cls.terminal, termios.TIOCSCTTY, 0)
        with open(cls.inherited, "wb") as inherited:
            command = ["setarch", "linux32", "--uname-2.6", "--addr-no-randomize", IN_DEBIAN, "--release-build",
                       RELEASE_SYSTEM, archive, cls.output]
            with subprocess.Popen(command, stdin=cls.terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=environment, pass_fds=(inherited.fileno(),),
                                  extra_groups=cls.groups, preexec_fn=in_the_caller_s_surroundings) as build:
                watcher = threading.Thread(target=cls.look_at_the_build_s_identity, args=(build,))
                watcher.start()
                try:
                    stdout, stderr = build.communicate(timeout=600)
                finally:
                    if build.poll() is None:
                        os.killpg(build.pid, signal.SIGKILL)
                    watcher.join()
            cls.result = subprocess.CompletedProcess(command, build.returncode, stdout, stderr)
        os.close(terminal)
        os.close(cls.terminal)
        cls.probed = probed(cls.result.stderr)

    @classmethod
    def look_at_the_build_s_identity(cls, build):
        """The ids of the probe's process named identity-TOKEN, from the
        host's /proc, while it waits; then it is ended."""
        cls.identity = None
        marker = f"identity-{cls.token}".encode()
        while build.poll() is None:
            for status in glob.glob("/proc/[0-9]*/status"):
                try:
                    with open(status.replace("status", "cmdline"), "rb") as f:
                        if marker not in f.read().split(b"\0"):
                            continue
                    with open(status, encoding="utf-8") as f:
                        cls.identity = dict(line.split(":", 1) for line in f if ":" in line)
                    os.kill(int(status.split("/")[2]), signal.SIGTERM)
                    return
                except OSError:
                    continue
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        shutil.rmtree(cls.top)
        tmp_mark = os.path.join(tempfile.gettempdir(), f"escaped-{cls.token}")
        if os.path.exists(tmp_mark):
            os.remove(tmp_mark)

    def probe(self, name):
        self.assertIn(name, self.probed, f"the probe did not run to its end:\n{self.result.stderr[-5000:]}")
        return self.probed[name]

    def test_the_build_runs_and_its_plain_release_is_handed_back(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr[-5000:])
        with open(os.path.join(self.output, "release", "file"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "made\n")
        self.assertFalse(os.path.exists(self.leftover), "an earlier run's partial tar was kept")
        self.assertEqual(sorted(os.listdir(self.output)), ["release", "release.json"])
        self.assertEqual(os.listdir(os.path.join(self.output, "release")), ["file"],
                         "an older release's files were kept beside the new one")

    def test_no_terminal_of_the_caller(self):
        self.assertRegex(self.probe("terminal"), r"^none ")

    def test_no_network(self):
        self.assertRegex(self.probe("connected"), r"^no \(")
        self.assertEqual(self.probe("interfaces").split(), ["lo"])
        with self.assertRaises(BlockingIOError):
            self.listener.accept()

    def test_no_supplementary_group_of_root(self):
        if self.groups is None:
            self.skipTest("a normal user's groups stay in a user namespace, where the sandbox shows them as nogroup")
        self.assertEqual(os.getuid(), 0)
        self.assertEqual(self.probe("groups"), "")

    def test_the_build_is_nobody_for_root_and_the_caller_for_a_normal_user(self):
        self.assertIsNotNone(self.identity, f"the probe's process was not seen:\n{self.result.stderr[-5000:]}")
        user = 65534 if os.getuid() == 0 else os.getuid()
        group = 65534 if os.getuid() == 0 else os.getgid()
        self.assertEqual([int(id) for id in self.identity["Uid"].split()], [user] * 4)
        self.assertEqual([int(id) for id in self.identity["Gid"].split()], [group] * 4)
        if os.getuid() == 0:
            self.assertEqual(self.identity["Groups"].split(), [])

    def test_no_descriptor_of_the_caller(self):
        self.assertNotIn(self.inherited, self.probe("descriptors"))
        self.assertEqual(os.path.getsize(self.inherited), 0, "the build wrote to a descriptor it inherited")

    def test_the_native_personality_whatever_the_caller_s(self):
        caller = subprocess.run(["setarch", "linux32", "--uname-2.6", "sh", "-c", "uname -m; uname -r"],
                                capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(caller[0], "i686")
        self.assertRegex(caller[1], r"^2\.6\.")
        machine, release, personality = self.probe("machine").split()
        self.assertEqual(machine, "x86_64")
        self.assertNotRegex(release, r"^2\.6\.")
        self.assertEqual(personality, "00000000")

    def test_an_environment_umask_and_host_name_of_its_own(self):
        environment = dict(item.split("=", 1) for item in self.probe("environment").split())
        self.assertEqual({name: environment.get(name) for name in ("HOME", "PATH")},
                         {"HOME": "/build", "PATH": "/usr/bin:/bin"})
        self.assertLessEqual(set(environment), {"HOME", "PATH", "PWD", "OLDPWD"})
        self.assertEqual(self.probe("umask"), "0022")
        self.assertEqual(self.probe("host name"), "release-build")

    def test_neither_the_caller_s_files_nor_processes(self):
        self.assertEqual(self.probe("processes of the caller"), "")
        self.assertNotIn("read", self.probed)
        self.assertFalse(os.path.exists(os.path.join(self.top, f"escaped-{self.token}")))
        self.assertFalse(os.path.exists(os.path.join(tempfile.gettempdir(), f"escaped-{self.token}")))

    def test_the_system_is_read_only(self):
        self.assertEqual(self.probe("wrote"), "")
        for directory in ("", "etc", "usr/bin", "var/tmp", "run/lock"):
            self.assertFalse(os.path.exists(os.path.join(self.system, directory, f"escaped-{self.token}")))


# The writes of a build that runs as a normal user, whose files the
# release system's are: it must change none of them.
WRITER = r"""
wrote=""
for file in /usr/bin/cmake /etc/os-release /usr/share/doc/musl-dev/copyright; do
    (echo escaped >>"$file") 2>/dev/null && wrote="$wrote $file"
done
for directory in / /usr/bin /var/tmp /build/.. ; do
    (echo escaped >"$directory/escaped") 2>/dev/null && wrote="$wrote $directory/escaped"
done
chmod 0777 /usr/bin/cmake 2>/dev/null && wrote="$wrote chmod:/usr/bin/cmake"
echo "probe wrote:$wrote"
""" + MAKE_RELEASE

# mmdebstrap for the tests that must make no system: any call fails.
NO_MMDEBSTRAP = "#!/bin/sh\necho 'mmdebstrap of the test: this test makes no system' >&2\nexit 1\n"


class NormalUserTest(unittest.TestCase):
    """The sandbox as a normal user (made with useradd for the test, when
    root runs it)
    on a copy of the release system in that user's own cache, as one that
    the user made would be: every file of it the user's."""

    def setUp(self):
        system = release_system()
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        os.chmod(self.top, 0o755)
        self.run_as = {}
        if os.getuid() == 0:
            if not shutil.which("useradd"):
                self.skipTest("no useradd here, to make a normal user with")
            name = f"hwsandbox{os.getpid()}"
            subprocess.run(["useradd", "--system", "--no-create-home", "--user-group", name], check=True,
                           capture_output=True)
            self.addCleanup(subprocess.run, ["userdel", name], check=True, capture_output=True)
            user = pwd.getpwnam(name)
            self.run_as = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        cache = os.path.join(self.top, "cache", "helloworld")
        os.makedirs(cache)
        name = os.path.basename(system)
        subprocess.run(["cp", "-a", system, f"{system}.record", cache], check=True)
        self.copy = os.path.join(cache, name)
        tree = os.path.join(self.top, "tree", "script")
        os.makedirs(tree)
        for command in ("in-debian", "bootstrap"):
            shutil.copy(os.path.join(SCRIPT_DIR, command), tree)
        self.command = os.path.join(tree, "in-debian")
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "mmdebstrap"), "w", encoding="ascii") as f:
            f.write(NO_MMDEBSTRAP)
        os.chmod(os.path.join(bin_dir, "mmdebstrap"), 0o755)
        self.archive = hostile_archive(os.path.join(self.top, "sources"), WRITER)
        self.output = os.path.join(self.top, "output")
        os.makedirs(self.output)
        if self.run_as:
            subprocess.run(["chown", "-R", f"{self.run_as['user']}:{self.run_as['group']}",
                            os.path.join(self.top, "cache"), self.output], check=True)
        self.environment = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.top,
                            "XDG_CACHE_HOME": os.path.join(self.top, "cache")}

    def in_debian(self, *arguments):
        return subprocess.run([self.command, *arguments], capture_output=True, text=True, check=False,
                              env=self.environment, cwd=self.top, timeout=600, **self.run_as)

    def test_the_build_changes_no_file_of_the_system_that_the_user_owns(self):
        owner = os.stat(os.path.join(self.copy, "usr", "bin", "cmake")).st_uid
        self.assertEqual(owner, self.run_as.get("user", os.getuid()))
        self.assertNotEqual(owner, 0)
        result = self.in_debian("--release-build", RELEASE_SYSTEM, self.archive, self.output)
        if result.returncode != 0 and "in-debian: no user namespaces here" in result.stderr:
            self.skipTest(f"no sandbox for a normal user here: {result.stderr.strip()}")
        self.assertEqual(probed(result.stderr).get("wrote"), "", result.stderr[-5000:])
        self.assertEqual(result.returncode, 0, result.stderr[-5000:])
        self.assertFalse(os.path.exists(os.path.join(self.copy, "escaped")))
        # The system is as its record says, to the user's in-debian too.
        again = self.in_debian("--release-system", RELEASE_SYSTEM)
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, f"{self.copy}\n", ""))


# A build that hands back more than plain files, by the entry that it adds
# to its release. A path with "..", which no file can have, goes to the
# sandbox's output itself, ahead of the release's tar, through a copy of
# the descriptor of the shell that writes that tar (pidfd_getfd), as a
# build of the same user may take it.
INTO_THE_OUTPUT = r"""
python3 - <<'EOF'
import ctypes, io, os, tarfile
libc = ctypes.CDLL(None, use_errno=True)
shell = next(int(pid) for pid in os.listdir("/proc") if pid.isdigit()
             and open(f"/proc/{pid}/cmdline", "rb").read().startswith(b"sh\0-c\0set -eu"))
descriptor = max(int(fd) for fd in os.listdir(f"/proc/{shell}/fd"))
output = libc.syscall(438, os.pidfd_open(shell), descriptor, 0)
if output < 0:
    print(f"probe output: unreachable (pidfd_getfd: {os.strerror(ctypes.get_errno())})")
else:
    member = tarfile.TarInfo("release/../escaped")
    member.size, member.mode = 8, 0o644
    os.write(output, member.tobuf(tarfile.GNU_FORMAT) + b"escaped\n".ljust(512, b"\0"))
    print("probe output: written")
EOF
"""
NOT_PLAIN = {  # what the build adds to its release: how the check names it
    "a symbolic link": ("ln -s /etc/passwd build/armel/release/passwd", r"release/passwd -> /etc/passwd"),
    "a set-id file": ("echo x >build/armel/release/tool && chmod 4755 build/armel/release/tool",
                      r"^-rwsr-xr-x .* release/tool$"),
    "a file that all can write": ("echo x >build/armel/release/notes && chmod 0666 build/armel/release/notes",
                                  r"^-rw-rw-rw- .* release/notes$"),
    "a hard link": ("ln build/armel/release/file build/armel/release/again", r"^h.* link to release/"),
    "a path with ..": (INTO_THE_OUTPUT, r"^release/\.\./escaped$"),
}


class PlainFilesTest(unittest.TestCase):
    """A symbolic link, a set-id file, a file that all can write, a hard
    link and a path with .. in the build's release (written into the
    sandbox's output through the descriptor of the shell that writes it):
    each refused, and nothing of the release kept."""

    def test_a_release_of_more_than_plain_files_is_refused_and_nothing_of_it_kept(self):
        release_system()
        for case, (addition, named) in NOT_PLAIN.items():
            with self.subTest(case):
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                archive = hostile_archive(top, MAKE_RELEASE + addition)
                output = os.path.join(top, "output")
                result = release_build(archive, output)
                if probed(result.stderr).get("output", "written") != "written":
                    self.skipTest(f"the build cannot reach its output here: {probed(result.stderr)['output']}")
                self.assertEqual(result.returncode, 1, result.stderr[-5000:])
                self.assertIn("in-debian: the release build gave more than plain files:\n", result.stderr)
                self.assertRegex(result.stderr.split("more than plain files:\n", 1)[1], re.compile(named, re.M))
                self.assertEqual(os.listdir(output), [])


# A build that waits, for as long as no test would, until it is ended.
WAITING = "echo 'probe started:' >&2\nsleep 300.TOKEN\n"


def processes_with(text):
    """The processes whose command line holds the text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def read_until(test, process, line):
    """Standard error of the process up to the line, which must come
    within a minute (read from its descriptor: a buffer would hide it)."""
    text, deadline = b"", time.monotonic() + 60
    while f"\n{line}".encode() not in b"\n" + text:
        ready, _, _ = select.select([process.stderr], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            test.fail(f"no {line!r} within a minute:\n{text[-5000:].decode(errors='replace')}")
        chunk = os.read(process.stderr.fileno(), 65536)
        if not chunk:
            test.fail(f"in-debian ended before {line!r}:\n{text[-5000:].decode(errors='replace')}")
        text += chunk
    return text.decode(errors="replace")


class InterruptTest(unittest.TestCase):
    """Each of SIGINT, SIGTERM and SIGHUP, to the whole process group (as
    a terminal's Ctrl-C or hang-up, or a caller's end, sends it) and to
    in-debian alone, while the build runs: the build ends with it, and
    nothing is left behind, neither a file in TMPDIR, nor the partial tar,
    nor the sandbox's processes, nor, for root, the directory that shows
    the system to nobody; the status is 130, 143 or 129, by the signal. With
    the group signalled, the build may end before in-debian's cleanup
    tries to end it; the cleanup goes on whole."""

    def test_an_interrupted_build_ends_at_once_and_leaves_nothing(self):
        release_system()
        # Each signal to the group or to in-debian alone; and Ctrl-C to the
        # group followed by a caller's TERMs to in-debian while it cleans up.
        cases = [(number, to_group, False) for number, to_group in
                 itertools.product((signal.SIGINT, signal.SIGTERM, signal.SIGHUP), (True, False))]
        for signal_number, to_group, then_terms in cases + [(signal.SIGINT, True, True)]:
            with self.subTest(signal.Signals(signal_number).name, to_group=to_group, then_terms=then_terms):
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                token = f"{os.getpid()}{signal_number}{int(to_group)}{int(then_terms)}"
                archive = hostile_archive(top, WAITING.replace("TOKEN", token))
                output, temporary = os.path.join(top, "output"), os.path.join(top, "tmp")
                os.mkdir(temporary)
                with subprocess.Popen([IN_DEBIAN, "--release-build", RELEASE_SYSTEM, archive, output],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                      env={**os.environ, "TMPDIR": temporary}, start_new_session=True) as build:
                    try:
                        stderr = read_until(self, build, "probe started:")
                        views = [argument for pid in self.children(build.pid) for argument in self.arguments(pid)
                                 if argument.startswith("/tmp/helloworld-release-")]
                        if to_group:
                            os.killpg(build.pid, signal_number)
                        else:
                            os.kill(build.pid, signal_number)
                        for _ in range(200 if then_terms else 0):
                            with contextlib.suppress(ProcessLookupError):
                                os.kill(build.pid, signal.SIGTERM)
                            time.sleep(0.005)
                        try:
                            stderr += build.communicate(timeout=30)[1]
                        except subprocess.TimeoutExpired:
                            stderr = None
                        self.assertIsNotNone(stderr, f"in-debian did not end within 30 seconds of "
                                                     f"{signal.Signals(signal_number).name}")
                        status = build.returncode
                    finally:
                        if build.poll() is None:
                            os.killpg(build.pid, signal.SIGKILL)
                # Of Ctrl-C and the TERMs, whichever the shell took first.
                self.assertIn(status, (128 + signal_number, 128 + signal.SIGTERM) if then_terms
                              else (128 + signal_number,), stderr[-5000:])
                self.assertEqual((os.listdir(output), os.listdir(temporary)), ([], []))
                deadline = time.monotonic() + 10
                while processes_with(f"300.{token}") and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(processes_with(f"300.{token}"), [], "the build goes on")
                if os.getuid() == 0:
                    self.assertTrue(views, "no directory showed the system to nobody")
                for view in views:
                    self.assertFalse(os.path.exists(view), f"{view} was left")

    @classmethod
    def checking(cls, pid):
        """Whether a process of in-debian's hashes the system: a Python
        that has started its pool of hashing processes."""
        return any("check" in cls.arguments(child) and cls.children(child)
                   for child in cls.children(pid) if cls.arguments(child)[:1] == ["/usr/bin/python3"])

    @staticmethod
    def children(pid):
        """The processes that the process started, and theirs."""
        found = []
        for child in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{child}/stat", encoding="ascii") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                continue
            if parent == pid:
                found += [int(child), *InterruptTest.children(int(child))]
        return found

    @staticmethod
    def arguments(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return [argument.decode(errors="replace") for argument in f.read().split(b"\0")]
        except OSError:
            return []


class ChangedWhileBuiltTest(unittest.TestCase):
    """A release is never kept from a system that changed while it was
    built: here a copy of the release system in a cache of the test's own,
    which the test changes while the build waits for it. A copy, not hard
    links: a link changes the times of the files it links to, which other
    builds in the release system meanwhile would see. The changes: a file
    added, and one rewritten with its size and time put back, which its
    inode's change time alone tells."""

    def test_a_release_built_in_a_system_that_changed_meanwhile_is_not_kept(self):
        system = release_system()
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        cache = os.path.join(top, "cache", "helloworld")
        os.makedirs(cache)
        copy = os.path.join(cache, os.path.basename(system))
        subprocess.run(["cp", "-a", system, copy], check=True)
        shutil.copy(f"{system}.record", cache)
        bin_dir = os.path.join(top, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "mmdebstrap"), "w", encoding="ascii") as f:
            f.write(NO_MMDEBSTRAP)
        os.chmod(os.path.join(bin_dir, "mmdebstrap"), 0o755)
        # The build waits until the system changes, as the test changes it.
        archive = hostile_archive(os.path.join(top, "sources"), "start=$(cksum </usr/lib/os-release)\n"
                                  "echo 'probe started:' >&2\n"
                                  "for i in $(seq 600); do [ ! -e /var/tmp/changed ] && "
                                  '[ "$(cksum </usr/lib/os-release)" = "$start" ] || break; sleep 0.1; done\n'
                                  + MAKE_RELEASE)
        os_release = os.path.join(copy, "usr", "lib", "os-release")
        with open(os_release, "rb") as f:
            os_release_bytes = f.read()

        def add_a_file():
            open(os.path.join(copy, "var", "tmp", "changed"), "w", encoding="ascii").close()
            return lambda: os.remove(os.path.join(copy, "var", "tmp", "changed"))

        def rewrite_a_file_as_it_was():
            # Other bytes, the same size and the same time: only the
            # inode's change time tells.
            before = os.stat(os_release)
            with open(os_release, "r+b") as f:
                f.write(os_release_bytes.swapcase())
            os.utime(os_release, ns=(before.st_atime_ns, before.st_mtime_ns))

            def restore():
                with open(os_release, "r+b") as f:
                    f.write(os_release_bytes)
            return restore

        changes = {  # name: (the change, which returns its undoing; what in-debian says)
            "a file added": (add_a_file, "var/tmp/changed: new, and 1 more"),
            "a file rewritten, its size and time put back": (rewrite_a_file_as_it_was, "usr/lib/os-release: changed"),
        }
        for name, (change, said) in changes.items():
            with self.subTest(name):
                output = os.path.join(top, re.sub(r"\W", "-", name))
                build = subprocess.Popen([IN_DEBIAN, "--release-build", RELEASE_SYSTEM, archive, output],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                         env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}",
                                              "XDG_CACHE_HOME": os.path.dirname(cache)})
                self.addCleanup(lambda build=build: build.poll() is not None or build.kill())
                stderr = read_until(self, build, "probe started:")
                undo = change()
                try:
                    stderr += build.communicate(timeout=120)[1]
                finally:
                    undo()
                self.assertEqual(build.returncode, 1, stderr[-5000:])
                self.assertIn(f"in-debian: the Debian {RELEASE_SYSTEM} release system in {copy} changed while the"
                              f" release was built ({said}): the release is not kept", stderr)
                self.assertEqual(os.listdir(output), [])


class MissingArchiveTest(unittest.TestCase):
    """A missing source archive, and a command of script/ that the checkout
    does not hold, named as missing (status 1)."""

    def test_a_missing_source_archive_is_named_as_missing(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        result = release_build("/no/such/archive", os.path.join(top, "output"))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "in-debian: the source archive /no/such/archive is missing\n"))
        self.assertEqual(os.listdir(top), [])

    def test_a_missing_command_is_named_as_missing_before_any_work(self):
        temporary = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, temporary)
        result = subprocess.run([IN_DEBIAN, RELEASE_SYSTEM, "script/nosuch"], capture_output=True, text=True,
                                timeout=30, check=False, env={**os.environ, "TMPDIR": temporary})
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "in-debian: script/nosuch is missing: no file of that name is among the "
                                 "checkout's (MANIFEST)\n"))
        self.assertEqual(os.listdir(temporary), [])


# The stand-in for mmdebstrap: it records its arguments in STAND_IN_LOG,
# a line a call, waits STAND_IN_DELAY seconds, and writes STAND_IN_TREE
# as a tar to its last argument (standard output for "-"), or only its
# first half and fails when STAND_IN_FAIL is set.
STAND_IN = r"""#!/bin/sh
printf '%s\n' "$*" >>"$STAND_IN_LOG"
sleep "${STAND_IN_DELAY:-0}"
for target; do :; done
[ "$target" != - ] || target=/dev/stdout
if [ -n "${STAND_IN_FAIL-}" ]; then
    tar -C "$STAND_IN_TREE" -cf - . | head -c 1536 >"$target"
    exit 1
fi
tar -C "$STAND_IN_TREE" -cf "$target" .
"""


class SystemCacheTest(unittest.TestCase):
    """The cache of systems, in a cache of the test's own, made by the
    stand-in from a tiny system: usr/bin/tool, etc/os-release, var/tmp.
    A system is made once for each kind, Debian release, package list and
    option, and used again after; two runs on an empty cache make it once.
    A file cut short, changed in size, bytes or mode, removed, added or
    replaced by a link, a link pointed elsewhere, a missing or broken
    record, and a test system's tarball cut short or changed are each
    found, said in one line and made again; a system that cannot be
    checked (its record a directory, as an I/O error would leave it) is
    said, and neither removed nor made again; what a failing or killed
    mmdebstrap leaves is never used; a system's record goes with it when
    the cache's rule removes it."""

    def setUp(self):
        # mmdebstrap, even the stand-in, runs in a user namespace of the
        # subordinate ids, which a normal user may not have.
        ids = subprocess.run([IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
        if ids.returncode != 0:
            self.skipTest(ids.stderr.strip())
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        tree = os.path.join(self.top, "tree")
        for directory in ("usr/bin", "etc", "var/tmp"):
            os.makedirs(os.path.join(tree, directory))
        os.chmod(os.path.join(tree, "var/tmp"), 0o1777)
        for path, text, mode in (("usr/bin/tool", "#!/bin/sh\necho tool\n", 0o755),
                                 ("etc/os-release", 'PRETTY_NAME="Tiny"\nID=tiny\n', 0o644)):
            with open(os.path.join(tree, path), "w", encoding="ascii") as f:
                f.write(text)
            os.chmod(os.path.join(tree, path), mode)
        os.symlink("usr/bin", os.path.join(tree, "bin"))
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "mmdebstrap"), "w", encoding="ascii") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(bin_dir, "mmdebstrap"), 0o755)
        self.log = os.path.join(self.top, "calls")
        open(self.log, "w", encoding="ascii").close()
        self.cache = os.path.join(self.top, "cache")
        self.environment = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "XDG_CACHE_HOME": self.cache,
                            "STAND_IN_LOG": self.log, "STAND_IN_TREE": tree}
        self.checkout = self.copy_of_commands("checkout")

    def copy_of_commands(self, name, change=None):
        """A copy of in-debian and bootstrap, with one of them changed:
        change is (command, text, replacement)."""
        script = os.path.join(self.top, name, "script")
        os.makedirs(script)
        for command in ("in-debian", "bootstrap"):
            shutil.copy(os.path.join(SCRIPT_DIR, command), script)
        if change:
            command, text, replacement = change
            with open(os.path.join(script, command), encoding="utf-8") as f:
                old = f.read()
            self.assertIn(text, old)
            with open(os.path.join(script, command), "w", encoding="utf-8") as f:
                f.write(old.replace(text, replacement, 1))
        return os.path.join(script, "in-debian")

    def system(self, kind="release", suite="trixie", in_debian=None, **environment):
        return subprocess.run([in_debian or self.checkout, f"--{kind}-system", suite], capture_output=True,
                              text=True, check=False, env={**self.environment, **environment}, timeout=60)

    def made(self, kind="release", suite="trixie", **options):
        result = self.system(kind, suite, **options)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def calls(self):
        with open(self.log, encoding="ascii") as f:
            return f.read().splitlines()

    def test_a_system_is_made_once_and_its_name_covers_all_that_it_is_made_with(self):
        build_list = 'build="cmake make python3'
        full_list = "    uidmap bubblewrap\""
        variants = {  # name: (kind, suite, copy of the commands, change)
            "release": ("release", "trixie", None),
            "release of the other suite": ("release", "bookworm", None),
            "release with a package more": ("release", "trixie", ("bootstrap", build_list, f"{build_list} file")),
            "release with another option": ("release", "trixie",
                                            ("in-debian", "--variant=essential", "--variant=minbase")),
            "test": ("test", "trixie", None),
            "test with a package more": ("test", "trixie", ("bootstrap", full_list, '    uidmap bubblewrap file"')),
        }
        paths = {}
        for variant, (kind, suite, change) in variants.items():
            in_debian = self.copy_of_commands(variant.replace(" ", "-"), change) if change else None
            with self.subTest(variant):
                first = self.system(kind, suite, in_debian)
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertRegex(first.stderr, rf"^in-debian: making a Debian {suite} {kind} system with mmdebstrap"
                                               rf" into {re.escape(first.stdout.strip())}\n$")
                again = self.system(kind, suite, in_debian)
                self.assertEqual((again.returncode, again.stdout, again.stderr), (0, first.stdout, ""))
                paths[variant] = first.stdout.strip()
        # Each made once, each its own.
        self.assertEqual(len(self.calls()), len(variants), "\n".join(self.calls()))
        self.assertEqual(len(set(self.calls())), len(variants))
        self.assertEqual(len(set(paths.values())), len(variants), paths)
        self.assertTrue(paths["test"].endswith(".tar"))
        self.assertTrue(os.path.isdir(paths["release"]))

    def test_two_runs_on_an_empty_cache_make_the_system_once(self):
        for kind in ("release", "test"):
            with self.subTest(kind):
                runs = [subprocess.Popen([self.checkout, f"--{kind}-system", "trixie"], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True,
                                         env={**self.environment, "STAND_IN_DELAY": "2"})
                        for _ in range(2)]
                results = [(run.returncode, *output) for run, output in
                           ((run, run.communicate(timeout=60)) for run in runs)]
                self.assertEqual([status for status, _, _ in results], [0, 0], results)
                self.assertEqual(results[0][1], results[1][1])
                self.assertEqual(sum(stderr.count("making a Debian") for _, _, stderr in results), 1, results)
                self.assertEqual([call.split()[-2:] for call in self.calls()][-1], ["trixie", "-" if kind ==
                                                                                      "release" else
                                                                                      f"{results[0][1].strip()}.part"])
        self.assertEqual(len(self.calls()), 2, "\n".join(self.calls()))

    def test_a_damaged_system_is_made_again_saying_so_and_never_used(self):
        def rewrite(path, text):
            with open(path, "w", encoding="ascii") as f:
                f.write(text)

        def flip_a_byte(path):
            with open(path, "r+b") as f:
                f.seek(100)
                byte = f.read(1)
                f.seek(100)
                f.write(bytes([byte[0] ^ 1]))

        damages = {  # name: (kind, what is done to the system and its record, what in-debian says)
            "a truncated file": ("release", lambda s, r: os.truncate(f"{s}/usr/bin/tool", 0),
                                 "usr/bin/tool: size 0, recorded 20"),
            "a line added": ("release", lambda s, r: rewrite(f"{s}/etc/os-release", 'PRETTY_NAME="Tiny"\nID=tiny\nX=1\n'),
                             "etc/os-release: size 31, recorded 27"),
            "other bytes": ("release", lambda s, r: rewrite(f"{s}/etc/os-release", 'PRETTY_NAME="Tiny"\nID=tinY\n'),
                            "etc/os-release: other bytes than recorded"),
            "another mode": ("release", lambda s, r: os.chmod(f"{s}/usr/bin/tool", 0o4755),
                             "usr/bin/tool: mode 104755, recorded 100755"),
            "a file removed": ("release", lambda s, r: os.remove(f"{s}/etc/os-release"), "etc/os-release: missing"),
            "a file added": ("release", lambda s, r: rewrite(f"{s}/var/tmp/added", ""),
                             "var/tmp/added: not in the record"),
            "a link for a file": ("release", lambda s, r: (os.remove(f"{s}/usr/bin/tool"),
                                                           os.symlink("/bin/sh", f"{s}/usr/bin/tool")),
                                  "usr/bin/tool: mode 120777, recorded 100755"),
            "a link pointed elsewhere": ("release", lambda s, r: (os.remove(f"{s}/bin"),
                                                                  os.symlink("/tmp", f"{s}/bin")),
                                         "bin: target /tmp, recorded usr/bin"),
            "a file for a directory": ("release", lambda s, r: (shutil.rmtree(f"{s}/var/tmp"),
                                                                rewrite(f"{s}/var/tmp", "")),
                                       "var/tmp: mode 100644, recorded 41777"),
            "no record": ("release", lambda s, r: os.remove(r), "no record of its files"),
            "a record that is none": ("release", lambda s, r: rewrite(r, "{"), "its record .* is not one"),
            "a tarball cut short": ("test", lambda s, r: os.truncate(s, 5120), r"its tarball: size 5120, recorded \d+"),
            "a tarball of other bytes": ("test", lambda s, r: flip_a_byte(s), "its tarball: other bytes than recorded"),
        }
        made = {kind: self.made(kind) for kind in ("release", "test")}
        made_cache = os.path.join(self.top, "made")
        shutil.copytree(self.cache, made_cache, symlinks=True)
        for damage, (kind, do, said) in damages.items():
            with self.subTest(damage):
                shutil.rmtree(self.cache)
                shutil.copytree(made_cache, self.cache, symlinks=True)
                path = made[kind]
                record = re.sub(r"\.tar$", "", path) + ".record"
                calls = len(self.calls())
                do(path, record)
                result = self.system(kind)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stderr, rf"^in-debian: the Debian trixie {kind} system in {re.escape(path)}"
                                                rf" is not as it was made \({said}(, and \d+ more)?\): making it"
                                                " again with mmdebstrap\n$")
                self.assertEqual(len(self.calls()), calls + 1)
                # Made whole again: as first made, but for the times.
                self.assertEqual(subprocess.run(["diff", "-r", "--no-dereference", os.path.join(made_cache, "helloworld"),
                                                 os.path.join(self.cache, "helloworld")], capture_output=True,
                                                text=True, check=False).stdout, "")

    def test_a_system_that_cannot_be_checked_is_said_and_neither_removed_nor_made_again(self):
        # A record that is a directory cannot be read, as one on a disk
        # that fails: the check cannot run, which is not a difference.
        for kind in ("release", "test"):
            with self.subTest(kind):
                made = self.made(kind)
                record = re.sub(r"\.tar$", "", made) + ".record"
                os.remove(record)
                os.mkdir(record)
                calls = len(self.calls())
                result = self.system(kind)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"in-debian: [Errno 21] Is a directory: '{record}'\n"
                                         f"in-debian: {made} could not be checked against its record {record}\n"))
                self.assertEqual(len(self.calls()), calls)
                self.assertTrue(os.path.exists(made))
                self.assertTrue(os.path.isdir(record))

    def test_a_partial_system_is_never_taken_for_a_whole_one(self):
        def entries(kind):
            return sorted(name for name in os.listdir(os.path.join(self.cache, "helloworld"))
                          if name.startswith(f"{kind}-system-") and not name.endswith(".lock"))

        for kind in ("release", "test"):
            with self.subTest(f"{kind}: mmdebstrap fails half-way"):
                failed = self.system(kind, STAND_IN_FAIL="1")
                self.assertEqual(failed.returncode, 1)
                self.assertTrue(failed.stderr.endswith(f"in-debian: mmdebstrap could not make the Debian trixie {kind}"
                                                       " system (its errors are above)\n"), failed.stderr)
                self.assertEqual(entries(kind), [])
                made = self.system(kind)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertRegex(made.stderr, "^in-debian: making a Debian trixie")
            with self.subTest(f"{kind}: in-debian killed while it makes the system"):
                shutil.rmtree(self.cache)
                calls = len(self.calls())
                with subprocess.Popen([self.checkout, f"--{kind}-system", "trixie"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env={**self.environment, "STAND_IN_DELAY": "60"},
                                      start_new_session=True) as making:
                    deadline = time.monotonic() + 30
                    while len(self.calls()) == calls and time.monotonic() < deadline:
                        time.sleep(0.1)
                    os.killpg(making.pid, signal.SIGKILL)
                self.assertEqual(len(self.calls()), calls + 1, "mmdebstrap was not called")
                self.assertTrue(all(name.endswith(".part") for name in entries(kind)), entries(kind))
                made = self.system(kind)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertRegex(made.stderr, "^in-debian: making a Debian trixie")
                self.assertEqual(self.system(kind).stderr, "")

    def test_a_remake_keeps_the_old_system_until_the_new_is_whole_and_tells_that_it_is_at_work(self):
        """A system made again, whose mmdebstrap is silent for 20 s and then
        fails: a line every 15 s says what runs, and the old system and
        its record are as they were."""
        path = self.made()
        record = f"{path}.record"
        with open(os.path.join(path, "var/tmp/added"), "w", encoding="ascii"):
            pass
        with open(record, "rb") as f:
            recorded = f.read()
        result = self.system(STAND_IN_DELAY="20", STAND_IN_FAIL="1")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("in-debian: making the Debian trixie release system: still at it after 15 s\n", result.stderr)
        self.assertTrue(os.path.exists(os.path.join(path, "var/tmp/added")), "the old system was removed")
        with open(record, "rb") as f:
            self.assertEqual(f.read(), recorded)

    def test_ctrl_c_while_the_system_is_checked_ends_with_130_and_no_traceback(self):
        """Ctrl-C while in-debian hashes a system's files against its
        record, in a pool of processes: a file of the system made 8 GiB
        (sparse) gives the hashing seconds, whatever the host's load."""
        path = self.made()
        os.truncate(os.path.join(path, "usr/bin/tool"), 8 << 30)
        with subprocess.Popen([self.checkout, "--release-system", "trixie"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, start_new_session=True,
                              env=self.environment) as run:
            try:
                deadline = time.monotonic() + 60
                while not InterruptTest.checking(run.pid) and run.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(InterruptTest.checking(run.pid), "no check of the system seen")
                os.killpg(run.pid, signal.SIGINT)
                try:
                    stderr = run.communicate(timeout=30)[1]
                except subprocess.TimeoutExpired:
                    self.fail("in-debian did not end within 30 seconds of SIGINT")
            finally:
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
        self.assertEqual((run.returncode, stderr), (130, ""))

    def test_a_record_goes_with_its_system_and_stays_while_it_stays(self):
        old = time.time() - 31 * 86400
        unused = self.made("release", "bookworm")
        used = self.made("release", "trixie")
        for path in (unused, f"{unused}.record", f"{used}.record"):
            os.utime(path, (old, old))
        result = subprocess.run([self.checkout, "--remove-unused"], capture_output=True, text=True, check=False,
                                env=self.environment)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(os.path.join(self.cache, "helloworld"))),
                         sorted(os.path.basename(name) for name in (f"{unused}.lock", used, f"{used}.lock",
                                                                    f"{used}.record")))
        self.assertEqual(self.system("release", "trixie").stderr, "")


# The command run as nobody with /etc/subuid and /etc/subgid of the test's
# own: bound over the system's in a user and mount namespace where the
# caller is root, and nobody in a user namespace inside it.
AS_NOBODY_WITH_IDS = ('mount --bind "$0" /etc/subuid && mount --bind "$1" /etc/subgid && shift && '
                      'exec unshare --user --map-user=65534 --map-group=65534 "$@"')


class SubordinateIdsTest(unittest.TestCase):
    """`script/in-debian --check-ids` for a normal user (nobody), whose
    systems take subordinate uids and gids alike: mmdebstrap maps both.
    With files of subordinate ids of the test's own, in a user namespace,
    it passes with uids and gids, by name or number, and refuses in one
    line uids alone, gids alone, another user's whose name begins as its
    own, and none."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        for name in ("subuid", "subgid"):
            if not os.path.isfile(f"/etc/{name}"):
                self.skipTest(f"no /etc/{name} here to put a file of the test's own in place of")
        place = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True,
                               text=True, check=False)
        if place.returncode != 0:
            self.skipTest(f"no user namespace can be made here: {place.stderr.strip()}")

    def test_a_normal_user_needs_subordinate_uids_and_gids_alike(self):
        refusal = ("in-debian: a normal user needs subordinate ids: nobody has none in /etc/subuid and /etc/subgid;"
                   " as root, give it a range no other user has (usermod --add-subuids FIRST-LAST --add-subgids"
                   " FIRST-LAST nobody), or run this as root\n")
        ids = "nobody:100000:65536\n"
        cases = {  # name: (/etc/subuid, /etc/subgid, what in-debian says)
            "uids and gids": (ids, ids, ""),
            "uids and gids, by number": ("65534:100000:65536\n", "65534:100000:65536\n", ""),
            "uids and gids among others'": (f"root:1:1\n{ids}", f"{ids}root:1:1\n", ""),
            "uids alone": (ids, "", refusal),
            "gids alone": ("", ids, refusal),
            "another user's, whose name begins as nobody's": ("nobodyelse:1:1\n", "nobodyelse:1:1\n", refusal),
            "none": ("", "", refusal),
        }
        for name, (subuid, subgid, said) in cases.items():
            with self.subTest(name):
                files, slug = [], re.sub(r"\W", "-", name)
                for kind, text in (("subuid", subuid), ("subgid", subgid)):
                    files.append(os.path.join(self.top, f"{slug}.{kind}"))
                    with open(files[-1], "w", encoding="ascii") as f:
                        f.write(text)
                result = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                         AS_NOBODY_WITH_IDS, *files, IN_DEBIAN, "--check-ids"],
                                        capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1 if said else 0, "", said))


# A place without user namespaces, as a chroot or a container under a
# default seccomp profile is: a user namespace of the test's own, where the
# ids 0 to 65535 are those outside (for root, who may map them; a normal
# user maps root and its subordinate ids with unshare), and
# user.max_user_namespaces is 0, which forbids any namespace of that kind
# in it.
WITHOUT_USER_NAMESPACES = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
ready, go = os.pipe(), os.pipe()
child = os.fork()
if child == 0:
    if libc.unshare(0x10000000) != 0:
        sys.exit(f"unshare: {os.strerror(ctypes.get_errno())}")
    os.write(ready[1], b"x")
    os.read(go[0], 1)
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    with open("/proc/sys/user/max_user_namespaces", "w") as f:
        f.write("0\n")
    os.execvp(sys.argv[1], sys.argv[1:])
os.read(ready[0], 1)
for name in ("uid_map", "gid_map"):
    with open(f"/proc/{child}/{name}", "w") as f:
        f.write("0 0 65536\n")
os.write(go[1], b"x")
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


def without_user_namespaces(command):
    if os.getuid() == 0:
        return [sys.executable, "-c", WITHOUT_USER_NAMESPACES, *command]
    return ["unshare", "--user", "--map-root-user", "--map-auto", "sh", "-c",
            'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"', "sh", *command]


class NoUserNamespacesTest(unittest.TestCase):
    """Each command that needs the release system refuses first, in one
    line that names the cause and what serves instead, and makes nothing;
    the later release's fixture is skipped with that line. The commands:
    script/in-debian --check-ids and --release-build, script/package,
    script/bench and script/verify, in a user namespace of the test's own
    with user.max_user_namespaces 0, as a container is."""

    REFUSAL = (r"^in-debian: no user namespaces here, which the release build's sandbox and a normal user's systems"
               r" need \(unshare: .*\): a chroot, a container or a kernel setting \(user\.max_user_namespaces is 0"
               r" here\) forbids them; run this on a host or in a virtual machine that allows them \(script/test"
               r" runs here, and skips the tests that need the release system\)\n")

    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        place = subprocess.run(without_user_namespaces(["sh", "-c", "! unshare --user true"]), capture_output=True,
                               text=True, check=False)
        if place.returncode != 0:
            self.skipTest(f"no place without user namespaces can be made here: {place.stderr.strip()}")

    def run_there(self, command, **environment):
        return subprocess.run(without_user_namespaces(command), capture_output=True, text=True, check=False,
                              timeout=300, env={**os.environ, **environment})

    def test_each_command_that_needs_the_release_system_refuses_first(self):
        tree = harness.copy_of_the_sources(self.top)
        log = os.path.join(self.top, "calls")
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "mmdebstrap"), "w", encoding="ascii") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(bin_dir, "mmdebstrap"), 0o755)
        cache = os.path.join(self.top, "cache")
        archive = os.path.join(self.top, "sources.tar.gz")
        shutil.copy(harness.SOURCE_ARCHIVE, archive)
        output = os.path.join(self.top, "output")
        commands = {
            "in-debian --check-ids": [os.path.join(tree, "script", "in-debian"), "--check-ids"],
            "in-debian --release-build": [os.path.join(tree, "script", "in-debian"), "--release-build",
                                          RELEASE_SYSTEM, archive, output],
            "package": [os.path.join(tree, "script", "package")],
            "bench": [os.path.join(tree, "script", "bench")],
        }
        for name, command in commands.items():
            with self.subTest(name):
                result = self.run_there(command, PATH=f"{bin_dir}:{os.environ['PATH']}", XDG_CACHE_HOME=cache,
                                        STAND_IN_LOG=log, STAND_IN_TREE=self.top)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr[-5000:])
                self.assertRegex(result.stderr, self.REFUSAL + "$")
                self.assertFalse(os.path.exists(log), "a system was made")
                self.assertFalse(os.path.exists(os.path.join(tree, "build")), "a build was started")
                self.assertFalse(os.path.exists(output))

    def test_verify_refuses_before_it_builds(self):
        result = self.run_there([os.path.join(SCRIPT_DIR, "verify"), harness.RELEASE_DIR])
        self.assertEqual(result.returncode, 1, result.stderr[-5000:])
        self.assertRegex(result.stderr, re.compile(self.REFUSAL, re.M))
        self.assertNotIn("verify: building", result.stderr)

    def test_the_later_release_is_skipped_with_the_reason(self):
        later = os.path.join(self.top, "later")
        result = self.run_there([sys.executable, os.path.join(SOURCE_DIR, "tests", "harness.py"), "--later-release"],
                                LATER_DIR=later)
        self.assertEqual(result.returncode, harness.SKIPPED, result.stderr[-5000:])
        with open(os.path.join(later, "skipped"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"^no release system can be made here: " + self.REFUSAL[1:] + "$")


# What the package preset does, in a tree of CMake's files alone, with the
# step that fails: the configure step, the build, or the tests; a release
# target that makes a stand-in release.
FAKE_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(helloworld NONE)
set(OLD_KERNEL_IMAGE ${CMAKE_SOURCE_DIR}/CMakeLists.txt CACHE FILEPATH "")
enable_testing()
"""
FAKE_RELEASE = ("add_custom_target(release COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/release\n"
                "  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/release/SHA256SUMS)\n")
FAILING_STEPS = {
    "the configure step": ('message(FATAL_ERROR "a configure step that fails")\n',
                           "package: CMake could not configure the package preset (its errors are above)"),
    "the build": ("add_custom_target(release COMMAND false)\n", "package: the build failed (its errors are above)"),
    "the tests": (FAKE_RELEASE + "add_test(NAME failing COMMAND false)\n",
                  "package: tests of the release failed (CTest's report is above): it is removed, unsigned"),
}


# A test that leaves a directory in TMPDIR, as one ended at once would,
# and says when it ends through its cleanups (Ctrl-C's KeyboardInterrupt).
WAITING_TEST = """import os, sys, tempfile, time
here = os.path.dirname(__file__)
tempfile.mkdtemp()
try:
    open(os.path.join(here, "started"), "w").close()
    time.sleep(300)
finally:
    open(os.path.join(here, "ended"), "w").close()
"""


class PackageStatusTest(unittest.TestCase):
    """script/package in a tree of CMake's files alone whose configure
    step, build or tests fail: status 1, the step that failed named."""

    def package_tree(self, text):
        """A tree of script/, cmake/, the presets and the fake project."""
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        shutil.copytree(SCRIPT_DIR, os.path.join(top, "script"))
        shutil.copytree(os.path.join(SOURCE_DIR, "cmake"), os.path.join(top, "cmake"))
        shutil.copy(os.path.join(SOURCE_DIR, "CMakePresets.json"), top)
        with open(os.path.join(top, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(FAKE_PROJECT + text)
        return top

    def test_package_fails_with_1_and_names_the_step_that_failed(self):
        if check_ids():
            self.skipTest(f"script/package refuses first here: {check_ids()}")
        for step, (text, message) in FAILING_STEPS.items():
            with self.subTest(step):
                top = self.package_tree(text)
                result = subprocess.run([os.path.join(top, "script", "package")], capture_output=True, text=True,
                                        check=False, timeout=300)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr[-5000:])
                self.assertEqual(result.stderr.splitlines()[-1], message)
                self.assertFalse(os.path.exists(os.path.join(top, "build", "package", "release")),
                                 "an untested release was left")

    def test_package_or_test_ended_while_a_test_runs_leaves_nothing(self):
        """script/package or script/test ended while a test runs that has
        made a directory in TMPDIR, by a terminal's Ctrl-C (to the process
        group) or a TERM or hang-up to the command alone: the test ends
        through its cleanups, its directory goes, and so does the release
        that script/package was testing."""
        if check_ids():
            self.skipTest(f"script/package refuses first here: {check_ids()}")
        cases = [("package", signal.SIGINT, True), ("package", signal.SIGTERM, False),
                 ("package", signal.SIGHUP, False), ("package", signal.SIGTERM, True),
                 ("test", signal.SIGINT, True), ("test", signal.SIGTERM, False)]
        for command, number, to_group in cases:
            with self.subTest(command, signal=signal.Signals(number).name, to_group=to_group):
                top = self.package_tree(FAKE_RELEASE + f"add_test(NAME waiting COMMAND {sys.executable} "
                                                       "${CMAKE_SOURCE_DIR}/waiting.py)\n")
                with open(os.path.join(top, "waiting.py"), "w", encoding="utf-8") as f:
                    f.write(WAITING_TEST)
                temporary = os.path.join(top, "tmp")
                os.mkdir(temporary)
                with subprocess.Popen([os.path.join(top, "script", command)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True, start_new_session=True,
                                      env={**os.environ, "TMPDIR": temporary}) as run:
                    try:
                        deadline = time.monotonic() + 120
                        started = os.path.join(top, "started")
                        while not os.path.exists(started) and time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertTrue(os.path.exists(started), "the test did not start within 120 s")
                        (os.killpg if to_group else os.kill)(run.pid, number)
                        try:
                            stderr = run.communicate(timeout=90)[1]
                        except subprocess.TimeoutExpired:
                            self.fail(f"script/{command} did not end within 90 s of {signal.Signals(number).name}")
                    finally:
                        if run.poll() is None:
                            os.killpg(run.pid, signal.SIGKILL)
                self.assertEqual(run.returncode, 128 + number, stderr[-5000:])
                self.assertTrue(os.path.exists(os.path.join(top, "ended")), "the test was not ended through its "
                                                                            "cleanups")
                self.assertEqual(os.listdir(temporary), [])
                self.assertFalse(os.path.exists(os.path.join(top, "build", "package", "release")),
                                 "the untested release was left")


if __name__ == "__main__":
    harness.main()
