"""The commands people type refuse arguments they do not take: a usage line
on standard error and status 2, before any set-up or build (a build here
would take seconds and print to standard error). script/package refuses a
signing key that it cannot read or that would ship, before any work, and
makes no release where Linux 2.6.32's image is not there to test it on.
script/bootstrap tells a normal user what is missing and the command that
installs it, and waits for another apt at work. The cache keeps what was
used lately."""

import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness

SCRIPT_DIR = os.path.join(os.environ["SOURCE_DIR"], "script")

# Command and arguments it does not take.
REFUSED = {
    "package": [["--help"], ["now"], ["--signing-key"], ["--key", "file"], ["--signing-key", "a", "b"],
                ["--signing-key", ""], ["--passphrase-file", "p"], ["--signing-key", "a", "--signing-key", ""],
                ["--signing-key", "a", "--passphrase-file", ""]],
    "sign": [[], ["--help"], ["directory"], ["--signing-key", "key"], ["--signing-key", "", "directory"],
             ["--signing-key", "key", "one", "two"], ["--passphrase-file", "p", "directory"],
             ["--signing-key", "key", "--signing-key", "", "directory"],
             ["--signing-key", "key", "--passphrase-file", "", "directory"]],
    "bench": [["--help"], ["run"]],
    "faults": [["--help"], ["-j"], ["-j", ""], ["-j", "0"], ["-j", "two"], ["-j", "2", "-v"], ["--all"]],
    "bootstrap": [["--help"], ["--list", "more"]],
    "test": [["--bogus"], ["now"], ["-R"], ["--build-and-test", "a", "b"], ["-j"], ["-j", "abc"], ["-j", "0"],
             ["-j", "-1"], ["-j", "04"], ["-j", ""]],
    "verify": [[], ["--help"], ["one", "two"], ["--key", "", "directory"], ["--key", "0123", "directory"],
               ["--key", "g" * 40, "directory"], ["--attest", "key", "--keyring", "k", "directory"],
               ["--output", "o", "directory"], ["--passphrase-file", "p", "directory"],
               ["--attestations", "a", "--require", "1", "directory"],
               ["--attestations", "a", "--keyring", "k", "directory"],
               ["--attestations", "a", "--keyring", "k", "--require", "0", "directory"],
               ["--attestations", "a", "--keyring", "k", "--require", "two", "directory"],
               ["--attestations", "a", "--keyring", "k", "--require", "1", "--attest", "key", "directory"],
               ["--require", "1", "directory"]],
    "in-debian": [[], ["trixie"], ["trixie", "make"], ["bogus", "script/test"], ["--release-build", "trixie"],
                  ["--remove-unused", "now"], ["--as-nobody", "/no/such/system", "/no/such/view"],
                  ["--in-namespaces", "trixie", "/no/such/system", "/no/such/sources", "/no/such/cache", "script/test"], ["--check-ids", "now"], ["--release-system"],
                  ["--release-build", "sid", "x", "y"]],
}


class UsageTest(unittest.TestCase):
    def test_unknown_arguments_give_the_usage_and_status_2(self):
        for command, cases in REFUSED.items():
            for arguments in cases:
                with self.subTest(command=command, arguments=arguments):
                    result = subprocess.run([os.path.join(SCRIPT_DIR, command), *arguments],
                                            capture_output=True, text=True, timeout=10, check=False)
                    self.assertEqual((result.returncode, result.stdout), (2, ""))
                    self.assertRegex(result.stderr, rf"^usage: script/{command}\b[^\n]*\n$")

    def test_package_refuses_a_signing_key_it_cannot_read_or_that_would_ship_before_any_work(self):
        for key, message in (("/no/such/key.asc", "cannot read the signing key /no/such/key.asc"),
                             (os.path.join(os.environ["SOURCE_DIR"], "LICENSE"), "is one of the files that MANIFEST lists")):
            with self.subTest(key):
                result = subprocess.run([os.path.join(SCRIPT_DIR, "package"), "--signing-key", key],
                                        capture_output=True, text=True, timeout=10, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


# Set for the suites that these tests start in copies of the tree: were
# script/test to run more than it is asked, they would start these again.
NESTED_SUITE = "HELLOWORLD_NESTED_SUITE"


class TestCommandTest(unittest.TestCase):
    """script/test in a copy of the sources: a failed build, and CTest's
    options that choose tests."""

    def setUp(self):
        if os.environ.get(NESTED_SUITE):
            self.skipTest("in a suite that these tests started")
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        self.tree = harness.copy_of_the_sources(top)

    def script_test(self, *options, **environment):
        """script/test in the copy, in a session of its own, ended whole
        when it runs for longer than the few tests asked for could."""
        with subprocess.Popen([os.path.join(self.tree, "script", "test"), *options], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True,
                              env={**os.environ, NESTED_SUITE: "1", **environment}) as run:
            try:
                stdout, stderr = run.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()
                self.fail(f"script/test {' '.join(options)} still ran after 300 s: it ran more than it was asked")
        return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)

    def test_a_build_that_fails_is_status_1_and_said(self):
        with open(os.path.join(self.tree, "helloworld.cpp"), "a", encoding="utf-8") as f:
            f.write("this is no C++\n")
        result = self.script_test()
        self.assertEqual(result.returncode, 1, result.stderr[-3000:])
        self.assertTrue(result.stderr.endswith("test: the build failed (its errors are above)\n"),
                        result.stderr[-3000:])

    def test_ctest_s_options_that_choose_tests_are_passed_on(self):
        for options, status, said in ((["-R", "^banner$", "-j", "2"], 0, "100% tests passed, 0 tests failed out of 2"),
                                      (["-R", "^banner$", "-E", "banner"], 1, "No tests were found"),
                                      (["-N", "-R", "^banner$"], 0, "Total Tests: 2")):
            with self.subTest(options):
                result = self.script_test(*options)
                self.assertEqual(result.returncode, status, result.stderr[-3000:])
                self.assertIn(said, result.stdout + result.stderr)

    def test_the_tests_make_nothing_in_the_user_s_home_but_the_cache(self):
        """The suites that run gpg and skopeo, with a home of their own and
        the cache where it was: no key's home, no agent, no cache of
        skopeo's is left in it."""
        home = os.path.join(os.path.dirname(self.tree), "home")
        os.mkdir(home)
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        result = self.script_test("-R", "^(signing|image)$", HOME=home, XDG_CACHE_HOME=cache)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
        self.assertEqual(os.listdir(home), [])
        self.assertEqual(harness.processes_naming(home), "")

    def test_a_tmpdir_that_nobody_cannot_reach_is_refused_before_the_build(self):
        """Root's tests build as nobody too, under TMPDIR."""
        if os.geteuid() != 0:
            self.skipTest("only root's tests build as nobody")
        private = os.path.join(os.path.dirname(self.tree), "private")
        os.makedirs(os.path.join(private, "tmp"), mode=0o755)
        os.chmod(private, 0o700)
        result = self.script_test("-R", "^banner$", TMPDIR=os.path.join(private, "tmp"))
        self.assertEqual(result.returncode, 1, result.stderr[-3000:])
        # CMake folds the line; the TMPDIR is the build's own, under the one given.
        self.assertRegex(" ".join(result.stderr.split()),
                         rf"TMPDIR {re.escape(private)}/tmp/\S+ is not one that nobody can reach")
        self.assertNotIn("Building", result.stdout)


# Faults of the banner's, for script/faults: one that its test catches,
# one that it cannot (a comment), one whose text the tree does not hold,
# and one whose build hangs past its timeout.
FAULTS = """
[[fault]]
name = "another date"
file = "helloworld.cpp"
text = 'banner_date[] = "Mar 21 2014";'
replacement = 'banner_date[] = "Mar 22 2014";'
breaks = "the banner"
test = "banner"

[[fault]]
name = "a comment changed"
file = "helloworld.cpp"
text = "// Writes the banner line to standard output."
replacement = "// Writes the banner."
breaks = "nothing"
test = "banner"

[[fault]]
name = "a line that is gone"
file = "helloworld.cpp"
text = "int main(void)"
replacement = "int main()"
breaks = "the banner"
test = "banner"

[[fault]]
name = "a configure step that hangs"
file = "CMakeLists.txt"
text = "include(GNUInstallDirs)"
replacement = "execute_process(COMMAND sleep 600)"
breaks = "the banner"
test = "banner"
timeout = 5
"""


class FaultsTest(unittest.TestCase):
    """script/faults in a copy of the sources, with faults of the banner:
    one caught, one that survives, one stale and one whose build hangs past
    its timeout, each said in its line (status 1, and nothing of the runs
    left); and a list of the caught one alone (status 0)."""

    def setUp(self):
        if os.environ.get(NESTED_SUITE):
            self.skipTest("in a suite that these tests started")
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.tree = harness.copy_of_the_sources(self.top)

    def faults(self, text):
        path = os.path.join(self.top, f"faults-{len(os.listdir(self.top))}.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return subprocess.run([os.path.join(self.tree, "script", "faults"), "-j", "4", path], capture_output=True,
                              text=True, timeout=300, check=False, env={**os.environ, NESTED_SUITE: "1"})

    def test_each_fault_s_verdict_is_said_and_one_not_caught_is_status_1(self):
        logs = re.escape(os.path.join(self.tree, "build", "faults", "logs"))
        result = self.faults(FAULTS)
        self.assertEqual(result.returncode, 1, result.stderr[-3000:])
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 4, result.stdout)
        self.assertEqual(lines[0], "caught: another date: helloworld.cpp, breaking the banner")
        self.assertRegex(lines[1], f"^SURVIVED: a comment changed: helloworld.cpp, breaking nothing; banner passed "
                                   f"with it; see {logs}/\\S+\\.log$")
        self.assertEqual(lines[2], "stale: a line that is gone: helloworld.cpp, breaking the banner; helloworld.cpp"
                                   " holds its text 0 times, not once")
        self.assertRegex(lines[3], f"^timed out: a configure step that hangs: CMakeLists.txt, breaking the banner; "
                                   f"ended after 5 s; see {logs}/\\S+\\.log$")
        self.assertRegex(result.stderr, r"\nfaults: 1 of 4 caught in \d+ s\n$")
        # Nothing left of the copies, nor of the hung configure step.
        self.assertEqual(sorted(os.listdir(os.path.join(self.tree, "build", "faults"))),
                         ["files", "logs", "tree.tar"])
        self.assertEqual(self.processes_in(os.path.join(self.tree, "build", "faults")), [])

    @staticmethod
    def processes_in(directory):
        """The processes whose working directory is under the directory."""
        found = []
        for cwd in glob.glob("/proc/[0-9]*/cwd"):
            try:
                if os.readlink(cwd).startswith(directory + "/"):
                    found.append(cwd.split("/")[2])
            except OSError:
                continue
        return found

    def test_every_fault_caught_is_status_0(self):
        result = self.faults(FAULTS.split("\n\n[[fault]]")[0])
        self.assertEqual((result.returncode, result.stdout),
                         (0, "caught: another date: helloworld.cpp, breaking the banner\n"), result.stderr[-3000:])


class PackageWithoutTheOldestKernelTest(unittest.TestCase):
    """script/package makes no release that was not tested on Linux 2.6.32:
    in a tree without the image beside it, and with one named that is not
    there, it stops before building."""

    def test_package_refuses_without_an_image_of_linux_2_6_32(self):
        ids = subprocess.run([harness.IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
        if ids.returncode != 0:
            self.skipTest(f"script/package refuses first here: {ids.stderr.strip()}")
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        tree = harness.copy_of_the_sources(top)
        package = os.path.join(tree, "script", "package")
        for configure, message in (([], "no image of Linux 2.6.32 to test the release on"),
                                   (["-DOLD_KERNEL_IMAGE=/no/such/image"],
                                    "OLD_KERNEL_IMAGE names /no/such/image, which is not there")):
            with self.subTest(message):
                if configure:
                    subprocess.run([os.environ["CMAKE"], "--preset", "package", *configure], cwd=tree,
                                   capture_output=True, check=True)
                result = subprocess.run([package], capture_output=True, text=True, timeout=120, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(tree, "build", "package", "release")))


# The Debian package that the stand-in dpkg-query of BootstrapTest says is
# not installed (or in the state its file names), and the others installed:
# ABSENT, or the one that the file %(absent)s names.
ABSENT = "qemu-user"
FAKE_DPKG_QUERY = """#!/bin/sh
# dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\\n' PACKAGE..., as
# the test's files say it.
shift 2
for package; do
    if [ "$package" != "$(cat "%(absent)s")" ]; then
        echo "ii  $package"
    elif [ -f "%(state)s" ]; then
        echo "$(cat "%(state)s") $package"
    else
        echo "dpkg-query: no packages found matching $package" >&2
    fi
done
"""
# A sudo that cannot ask for a password (no terminal), or one that can
# run anything; each records what it ran.
FAKE_SUDO = {"asks": '#!/bin/sh\n[ "$1" = -n ] && exit 1\necho "$@" >>"%(calls)s"\nexit 1\n',
             "lets": '#!/bin/sh\necho "$@" >>"%(calls)s"\n[ "$1" = -n ] && shift\nexit 0\n'}


class BootstrapTest(unittest.TestCase):
    """script/bootstrap as a normal user on a system that lacks a package of
    its list, through stand-ins for dpkg-query and sudo, and the real
    system's other tools: it names the missing package (each of a table,
    whose names are part of others' or hold others', as gpg-agent and gpg,
    python3-debian and python3) and the command that installs it, without
    sudo and with a sudo that would ask with no terminal; installs it
    through a sudo that need not ask; and waits while another apt holds
    dpkg's lock on a package it is configuring."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        os.chmod(self.top, 0o755)
        self.addCleanup(shutil.rmtree, self.top)
        # The stand-ins, and apart from them links to the system's tools,
        # which a stand-in of the same name comes before on PATH.
        self.bin, tools = os.path.join(self.top, "bin"), os.path.join(self.top, "tools")
        os.mkdir(self.bin)
        os.mkdir(tools)
        self.path = f"{self.bin}:{tools}"
        self.state, self.calls = os.path.join(self.top, "state"), os.path.join(self.top, "calls")
        # What sudo ran, written by the normal user.
        open(self.calls, "w", encoding="utf-8").close()
        os.chmod(self.calls, 0o666)
        self.absent = os.path.join(self.top, "absent")
        with open(self.absent, "w", encoding="ascii") as f:
            f.write(ABSENT)
        self.write_tool("dpkg-query", FAKE_DPKG_QUERY % {"absent": self.absent, "state": self.state})
        # The tools bootstrap uses, but for sudo, which a case may add.
        for tool in ("grep", "sed", "paste", "stat", "sleep", "id", "dirname", "basename", "printf", "cat", "dpkg",
                     "apt-get", "env", "true"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        # bootstrap itself, where the normal user reaches it: the checkout
        # may lie where only its owner goes (root's home).
        os.mkdir(os.path.join(self.top, "script"))
        self.command = shutil.copy(os.path.join(SCRIPT_DIR, "bootstrap"), os.path.join(self.top, "script"))

    def write_tool(self, name, text):
        with open(os.path.join(self.bin, name), "x", encoding="utf-8") as f:
            f.write(text)
        os.chmod(os.path.join(self.bin, name), 0o755)

    def bootstrap(self, prefix=()):
        """script/bootstrap as a normal user (nobody, when the tests run as
        root), without a terminal."""
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        return subprocess.run([*prefix, *drop, "/usr/bin/env", f"PATH={self.path}", f"HOME={self.top}", self.command],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, check=False)

    def test_a_normal_user_is_told_what_is_missing_and_the_command_that_installs_it(self):
        command = os.path.realpath(self.command)
        for sudo, how in ((None, f"run {command} as root to install them"),
                          ("asks", f"run sudo {command} in a terminal, or {command} as root, to install them")):
            with self.subTest(sudo=sudo):
                if sudo:
                    self.write_tool("sudo", FAKE_SUDO[sudo] % {"calls": self.calls})
                result = self.bootstrap()
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"bootstrap: these Debian packages are missing: {ABSENT}; {how}\n"))
                with open(self.calls, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "", "sudo ran something")

    def test_a_missing_package_is_named_whatever_the_names_of_those_installed(self):
        # Each missing where a package whose name is part of its own is
        # installed, or is a part of another's name.
        for absent in ("gpg-agent", "python3-debian", "gpg", "python3", "make", "qemu-system-arm"):
            with self.subTest(absent):
                with open(self.absent, "w", encoding="ascii") as f:
                    f.write(absent)
                result = self.bootstrap()
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertRegex(result.stderr, f"^bootstrap: these Debian packages are missing: {absent}; run ")

    def test_sudo_that_need_not_ask_installs_what_is_missing(self):
        self.write_tool("sudo", FAKE_SUDO["lets"] % {"calls": self.calls})
        # apt-get itself would install the package: here it only says so.
        self.write_tool("apt-get", "#!/bin/sh\nexit 0\n")
        result = self.bootstrap()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.calls, encoding="utf-8") as f:
            calls = f.read().splitlines()
        self.assertIn(f"env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y "
                      f"--no-install-recommends {ABSENT}", calls)

    def test_a_package_that_another_apt_is_configuring_is_waited_for(self):
        # Another apt's lock: a file of the test's own, in place of dpkg's
        # in a mount namespace of bootstrap's, so that no other command
        # here waits for it.
        if os.geteuid() != 0:
            self.skipTest("only root can put a lock in place of dpkg's, as another apt would hold it")
        lock_file = os.path.join(self.top, "lock-frontend")
        in_place_of_dpkg_s = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              'mount --bind "$0" /var/lib/dpkg/lock-frontend && exec "$@"', lock_file]
        with open(self.state, "w", encoding="ascii") as f:
            f.write("iF ")
        with open(lock_file, "w+b") as lock:
            # At work on the package for a few seconds.
            fcntl.lockf(lock, fcntl.LOCK_EX)

            def finish():
                time.sleep(4)
                with open(self.state, "w", encoding="ascii") as f:
                    f.write("ii ")
                fcntl.lockf(lock, fcntl.LOCK_UN)
            other_apt = threading.Thread(target=finish)
            other_apt.start()
            result = self.bootstrap(in_place_of_dpkg_s)
            other_apt.join()
        self.assertEqual((result.returncode, result.stderr),
                         (0, "bootstrap: waiting for another apt or dpkg at work (up to ten minutes)\n"))


class CacheTest(unittest.TestCase):
    """The cache's rule, for the systems and the guests alike: what no run
    has used for 30 days goes, but what another run holds locked, what is
    still being made, and the lock files."""

    def test_what_no_run_has_used_for_30_days_is_removed_but_what_is_locked(self):
        cache = os.path.join(tempfile.mkdtemp(), "helloworld")
        self.addCleanup(shutil.rmtree, os.path.dirname(cache))
        os.makedirs(cache)
        old, recent = time.time() - 31 * 86400, time.time() - 29 * 86400
        entries = {  # name: (age, whether it must stay)
            "release-system-trixie-0123456789ab": (old, False),
            "test-system-bookworm-0123456789ab.tar": (old, False),
            "linux-image-rpi-bookworm-armel-0123456789ab": (old, False),
            "userland-sid-arm64-0123456789ab": (old, False),
            "userland-trixie-armhf-0123456789ab": (recent, True),
            "userland-trixie-arm64-0123456789ab": (old, True),  # locked below
            "test-system-trixie-0123456789ab.tar.part": (old, True),
            "release-system-trixie-0123456789ab.lock": (old, True),
            "release-system-trixie-0123456789ab.record": (old, False),
        }
        for name, (age, _) in entries.items():
            path = os.path.join(cache, name)
            if name.endswith((".tar", ".part", ".lock", ".record")):
                open(path, "w", encoding="ascii").close()
            else:
                os.makedirs(os.path.join(path, "usr"))
            os.utime(path, (age, age))
        with open(os.path.join(cache, "userland-trixie-arm64-0123456789ab.lock"), "w", encoding="ascii") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = subprocess.run([harness.IN_DEBIAN, "--remove-unused"], capture_output=True, text=True,
                                    env={**os.environ, "XDG_CACHE_HOME": os.path.dirname(cache)}, check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(sorted(name for name in os.listdir(cache) if not name.endswith(".lock") or name in entries),
                         sorted(name for name, (_, stays) in entries.items() if stays))


if __name__ == "__main__":
    harness.main()
