"""The guests' harness (guests/guests.py) itself, quickly: its boot driven
by a small fake qemu that plays a console and exits, is killed or hangs as
told; its cache filled by a fake mmdebstrap that gives a small kernel
package with the lists of its index; and its initramfs written to a full
disk. The real boots are the kernel_NAME tests', one a guest.

Usage: test_guests.py [unittest options]
"""

import contextlib
import dataclasses
import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

import guests
import harness

# A qemu that plays the list of actions in FAKE_ACTIONS (JSON): ["print",
# LINE], ["write", TEXT] (no newline), ["sleep", SECONDS], ["exit",
# STATUS], ["signal", NAME], ["hang"];
# each start is a line in FAKE_STARTS, and its process id goes to FAKE_PID.
FAKE_QEMU = f"""#!{sys.executable}
import json, os, signal, sys, time
with open(os.environ["FAKE_STARTS"], "a") as f:
    f.write("start\\n")
with open(os.environ["FAKE_PID"], "w") as f:
    f.write(str(os.getpid()))
for action, *argument in json.loads(os.environ["FAKE_ACTIONS"]):
    if action == "print":
        sys.stdout.write(argument[0] + "\\n")
        sys.stdout.flush()
    elif action == "write":
        sys.stdout.write(argument[0])
        sys.stdout.flush()
    elif action == "sleep":
        time.sleep(argument[0])
    elif action == "exit":
        sys.exit(argument[0])
    elif action == "signal":
        os.kill(os.getpid(), getattr(signal, argument[0]))
    elif action == "hang":
        time.sleep(3600)
"""

BEGIN, END = "fake-guest: begin", "fake-guest: end"
BEGUN = ["print", f"{BEGIN} release=6.1.0-1-armmp machine=armv7l"]
ENDED = ["print", END]
HANG = ["hang"]
PANIC = ["print", "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b"]


class FakeQemu(unittest.TestCase):
    """A guest of the fake qemu and a kernel for it, its starts counted."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        qemu = os.path.join(self.dir, "qemu-system-arm")
        with open(qemu, "w", encoding="utf-8") as f:
            f.write(FAKE_QEMU)
        os.chmod(qemu, 0o755)
        self.guest = dataclasses.replace(guests.GUESTS["virt-a15-trixie"], qemu=qemu)
        self.kernel = guests.Kernel(r"6\.1\.0-1-armmp", ("-kernel", "/nonexistent"), "6.1.0-1-armmp")
        self.starts = os.path.join(self.dir, "starts")
        self.pid = os.path.join(self.dir, "pid")
        self.progress = os.path.join(self.dir, "progress")

    def boot(self, actions, **limits):
        """guests.boot of the fake guest that plays the actions, with the
        limits given (seconds) in place of guests.py's; the Boot, the
        number of qemu's starts and the seconds it took."""
        environment = {"FAKE_ACTIONS": json.dumps(actions), "FAKE_STARTS": self.starts, "FAKE_PID": self.pid}
        limits = {name.upper(): value for name, value in limits.items()}
        with open(self.progress, "w", encoding="utf-8") as progress, \
                mock.patch.dict(os.environ, {**environment, "GUESTS_PROGRESS_FD": str(progress.fileno())}), \
                mock.patch.multiple(guests, **limits) if limits else contextlib.nullcontext():
            started = time.monotonic()
            boot = guests.boot(self.guest, self.kernel, "/nonexistent", BEGIN, END)
            seconds = time.monotonic() - started
        with open(self.starts, encoding="utf-8") as f:
            starts = len(f.readlines())
        os.remove(self.starts)
        return boot, starts, seconds

    def progress_lines(self):
        with open(self.progress, encoding="utf-8") as f:
            return f.read().splitlines()


class BootTest(FakeQemu):
    """How a boot ends, and how often a guest is booted: a second time only
    when its /init never began. Each way a boot ends is told in one line
    (qemu's exit status or signal, SIGKILL with the kernel's word on its
    OOM killer, a panic, the silence, another kernel or CPU); a panic ends
    a boot within seconds, its line whole or split over two reads of the
    console; a console that keeps moving is given time, up to the ceiling;
    and a line on GUESTS_PROGRESS_FD (script/test's descriptor 3, ctest's
    standard error, since CTest keeps a test's output until it ends) says
    when a guest starts and ends, with its console's longest silence, and
    its latest step between."""

    def test_each_way_a_boot_ends_is_told_in_one_line_and_only_a_guest_whose_init_never_began_boots_again(self):
        cases = {  # name: (actions, limits, the failure's words or None, boots)
            "the end line": ([BEGUN, ENDED, HANG], {}, None, 1),
            "the end line, then qemu's own end": ([BEGUN, ENDED, ["exit", 0]], {}, None, 1),
            "silence after /init began": ([BEGUN, HANG], {"idle_limit": 1},
                                          "the console was silent for 1 s", 1),
            "silence before /init began": ([HANG], {"idle_limit": 1},
                                           "/init never began, in two boots: the console was silent for 1 s", 2),
            "qemu's error before /init": ([["print", "qemu-system-arm: cannot load kernel"], ["exit", 1]], {},
                                          "/init never began, in two boots: qemu-system-arm exited with status 1 "
                                          "before the guest's end line: qemu-system-arm: cannot load kernel", 2),
            "qemu's end after /init": ([BEGUN, ["exit", 0]], {},
                                       "qemu-system-arm exited with status 0 before the guest's end line", 1),
            "qemu killed after /init": ([BEGUN, ["signal", "SIGKILL"]], {},
                                        "qemu-system-arm was killed by SIGKILL (", 1),
            "qemu terminated after /init": ([BEGUN, ["signal", "SIGTERM"]], {},
                                            "qemu-system-arm was killed by SIGTERM before the guest's end line", 1),
            "a panic before /init": ([PANIC, HANG], {},
                                     "the kernel panicked before /init began: Kernel panic - not syncing: "
                                     "Attempted to kill init!", 1),
            "a panic after /init": ([BEGUN, PANIC, HANG], {}, "the kernel panicked after /init began", 1),
            "a panic, then qemu's end": ([BEGUN, PANIC, ["exit", 0]], {}, "the kernel panicked after /init began", 1),
            "another kernel": ([["print", f"{BEGIN} release=6.12.1-armmp machine=armv7l"], ENDED], {},
                               "booted Linux 6.12.1-armmp on armv7l, not the Linux 6.1.0-1-armmp on armv7l that "
                               "virt-a15-trixie names", 1),
            "a kernel whose release only begins as the guest's": (
                [["print", f"{BEGIN} release=6.1.0-1-armmp-rt machine=armv7l"], ENDED], {},
                "booted Linux 6.1.0-1-armmp-rt on armv7l, not", 1),
            "another CPU": ([["print", f"{BEGIN} release=6.1.0-1-armmp machine=aarch64"], ENDED], {},
                            "booted Linux 6.1.0-1-armmp on aarch64, not", 1),
            "slow but steady": ([BEGUN, *[["sleep", 0.5], ["print", "a step"]] * 6, ENDED], {"idle_limit": 2},
                                None, 1),
            "steady past the ceiling": ([BEGUN, *[["sleep", 0.5], ["print", "a step"]] * 20, ENDED],
                                        {"idle_limit": 2, "boot_limit": 3},
                                        "the boot took longer than its ceiling of 3 s", 1),
        }
        for name, (actions, limits, failure, boots) in cases.items():
            with self.subTest(name):
                boot, starts, _ = self.boot(actions, **limits)
                if failure is None:
                    self.assertIsNone(boot.failure, boot.console)
                else:
                    self.assertIn(failure, boot.failure or "")
                    self.assertNotIn("\n", boot.failure)
                self.assertEqual((boot.boots, starts), (boots, boots))

    def test_a_panic_ends_the_boot_within_seconds(self):
        # However long the console may stay silent otherwise (here a limit
        # that a missed panic waits out, past the seconds allowed), and
        # however the console's reads cut its line.
        line = PANIC[1]
        cases = {
            "a panic": [BEGUN, PANIC, HANG],
            "a panic split over two reads": [BEGUN, ["write", line[:10]], ["sleep", 1], ["print", line[10:]], HANG],
        }
        for name, actions in cases.items():
            with self.subTest(name):
                boot, _, seconds = self.boot(actions, idle_limit=40)
                self.assertIn(f"the kernel panicked after /init began: {line}", boot.failure or "")
                self.assertLess(seconds, 30)

    def test_sigkill_is_said_to_be_the_oom_killer_s_when_the_kernel_s_log_says_so(self):
        # A dmesg that names the fake qemu's process as the OOM killer would.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "dmesg"), "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\necho "[ 1.0] Out of memory: Killed process $(cat {self.pid}) (qemu-system-arm) '
                    'total-vm:1500000kB"\n')
        os.chmod(os.path.join(bin_dir, "dmesg"), 0o755)
        with mock.patch.dict(os.environ, {"PATH": f"{bin_dir}:{os.environ['PATH']}"}):
            boot, _, _ = self.boot([BEGUN, ["signal", "SIGKILL"]])
        self.assertIn("qemu-system-arm was killed by SIGKILL (out of memory: the kernel's log says its OOM "
                      "killer killed it) before the guest's end line", boot.failure)

    def test_a_line_says_when_each_guest_starts_and_ends_and_where_it_is_between(self):
        boot, _, _ = self.boot([BEGUN, ["print", "helloworld-guest: step install status=0 output=AAAA"],
                                ["sleep", 2.5], ENDED], heartbeat=1)
        self.assertIsNone(boot.failure)
        lines = self.progress_lines()
        self.assertRegex(lines[0], r"^\d\d:\d\d:\d\d guest virt-a15-trixie: started: Linux 6.1.0-1-armmp in ")
        self.assertRegex(lines[-1], r"^\d\d:\d\d:\d\d guest virt-a15-trixie: ended after \d+ s, the console silent "
                                    r"\d+ s at most: its end line came$")
        between = [line for line in lines[1:-1] if "s, at: helloworld-guest: step install status=0" in line]
        self.assertGreaterEqual(len(between), 2, lines)


# A small kernel package, and a mmdebstrap that gives it as mmdebstrap's
# extract variant does, with the lists of its index: the package's files,
# apt's Packages list naming the .deb with FAKE_INDEXED_SHA256 (the .deb's
# own when empty), and the .deb itself (and again as FAKE_UNINDEXED, a
# name that no index gives, when set). Each start is a line in
# FAKE_STARTS; with FAKE_HANG, it makes its temporary directory as
# mmdebstrap does, in TMPDIR, and hangs there; with FAKE_ERRORS, it fails
# with those errors.
FAKE_MMDEBSTRAP = f"""#!{sys.executable}
import hashlib, io, os, sys, tarfile, tempfile, time
with open(os.environ["FAKE_STARTS"], "a") as f:
    f.write("start\\n")
if os.environ.get("FAKE_ERRORS"):
    sys.stderr.write(os.environ["FAKE_ERRORS"])
    sys.exit(1)
if os.environ.get("FAKE_HANG"):
    tempfile.mkdtemp(prefix="mmdebstrap.gpghome.")
    time.sleep(3600)
payload, deb = os.environ["FAKE_PAYLOAD"], os.environ["FAKE_DEB"]
with open(deb, "rb") as f:
    data = f.read()
digest = os.environ.get("FAKE_INDEXED_SHA256") or hashlib.sha256(data).hexdigest()
index = (f"Package: linux-image-fake\\nVersion: 1:1.0\\nArchitecture: armhf\\nFilename: pool/l/linux-image-fake.deb\\n"
         f"Size: {{len(data)}}\\nSHA256: {{digest}}\\n\\n").encode()
with tarfile.open(sys.argv[-1], "w") as archive:
    archive.add(payload, ".")
    member = tarfile.TarInfo("./var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_main_binary-armhf_Packages")
    member.size = len(index)
    archive.addfile(member, io.BytesIO(index))
    archive.add(deb, "./var/cache/apt/archives/linux-image-fake_1%3a1.0_armhf.deb")
    if os.environ.get("FAKE_UNINDEXED"):
        archive.add(deb, "./var/cache/apt/archives/" + os.environ["FAKE_UNINDEXED"])
"""


class FakeArchive(unittest.TestCase):
    """A cache of its own, and the fake mmdebstrap first on PATH."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.cache = os.path.join(self.dir, "cache")
        self.tmp = os.path.join(self.dir, "tmp")
        bin_dir = os.path.join(self.dir, "bin")
        payload = os.path.join(self.dir, "payload")
        for directory in (self.tmp, bin_dir, os.path.join(payload, "boot"), os.path.join(payload, "DEBIAN")):
            os.makedirs(directory)
        with open(os.path.join(bin_dir, "mmdebstrap"), "w", encoding="utf-8") as f:
            f.write(FAKE_MMDEBSTRAP)
        os.chmod(os.path.join(bin_dir, "mmdebstrap"), 0o755)
        self.image = os.urandom(4096)
        with open(os.path.join(payload, "boot", "vmlinuz-1.0-fake"), "wb") as f:
            f.write(self.image)
        with open(os.path.join(payload, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write("Package: linux-image-fake\nVersion: 1:1.0\nArchitecture: armhf\n"
                    "Maintainer: tests <tests@example.org>\nDescription: a kernel for the tests\n")
        self.deb = os.path.join(self.dir, "linux-image-fake.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", payload, self.deb], check=True,
                       capture_output=True)
        shutil.rmtree(os.path.join(payload, "DEBIAN"))
        self.starts_file = os.path.join(self.dir, "starts")
        self.progress = os.path.join(self.dir, "progress")
        self.environment = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "XDG_CACHE_HOME": self.cache,
                            "TMPDIR": self.tmp, "FAKE_PAYLOAD": payload, "FAKE_DEB": self.deb,
                            "FAKE_STARTS": self.starts_file}
        self.guest = dataclasses.replace(guests.GUESTS["virt-a15-bookworm"], kernel_package="linux-image-fake")

    def fetch(self, **environment):
        """guests.kernel of the fake kernel package, in this cache; the
        Kernel, and the progress lines."""
        with open(self.progress, "w", encoding="utf-8") as progress, \
                mock.patch.dict(os.environ, {**self.environment, **environment,
                                             "GUESTS_PROGRESS_FD": str(progress.fileno())}), \
                mock.patch.object(guests, "CACHE_DIR", os.path.join(self.cache, "helloworld")):
            kernel = guests.kernel(self.guest)
        with open(self.progress, encoding="utf-8") as f:
            return kernel, f.read().splitlines()

    def starts(self):
        """How often the fake mmdebstrap was started."""
        with open(self.starts_file, encoding="utf-8") as f:
            return len(f.readlines())


class CacheTest(FakeArchive):
    """The cache: an entry is checked against its record before each use,
    fetched anew when damaged, and never taken while partial.

    The record holds the SHA-256 and size of every package fetched, as
    Debian's signed Packages index gives them, and of every file kept; an
    entry that differs (another or a truncated kernel image, a missing or
    unreadable record) is fetched anew, saying so in one line. An entry is
    made in NAME.part/ and renamed last, and the next fetch removes what a
    killed one left. A package other than its index gives, or one that no
    index names, is refused; a fetch that fails says why in one line (a
    download cut short, the archive out of reach, a full disk); a hang-up,
    a termination or Ctrl-C during a fetch leaves nothing in the cache or
    in /tmp."""

    def test_an_entry_is_fetched_once_with_the_digests_of_debian_s_index(self):
        kernel, lines = self.fetch()
        self.assertEqual([line.split(" ", 1)[1] for line in lines],
                         ["guests: mmdebstrap fetching Debian 12's linux-image-fake for armhf: started"])
        self.assertEqual(kernel.name, "1.0-fake")
        image = kernel.options[1]
        with open(image, "rb") as f:
            self.assertEqual(f.read(), self.image)
        with open(os.path.join(os.path.dirname(image), guests.RECORD), encoding="utf-8") as f:
            record = f.read()
        with open(self.deb, "rb") as f:
            deb = f.read()
        self.assertIn(f"\n {hashlib.sha256(deb).hexdigest()} {len(deb)} linux-image-fake_1%3a1.0_armhf.deb\n",
                      record)
        self.assertIn(f"\n {hashlib.sha256(self.image).hexdigest()} {len(self.image)} vmlinuz-1.0-fake\n", record)
        self.assertEqual(self.fetch(), (kernel, []))
        self.assertEqual(self.starts(), 1)

    def test_a_damaged_entry_is_fetched_anew_saying_so(self):
        def overwrite(data):
            def damage(entry):
                with open(os.path.join(entry, "vmlinuz-1.0-fake"), "r+b") as f:
                    f.write(data)
            return damage

        def remove(name):
            return lambda entry: os.remove(os.path.join(entry, name))

        def write_record(text):
            def damage(entry):
                with open(os.path.join(entry, guests.RECORD), "w", encoding="utf-8") as f:
                    f.write(text)
            return damage

        cases = {  # name: (damage, the words that say why)
            "random bytes in the image": (overwrite(os.urandom(512)), "has another SHA-256 than the one recorded"),
            "another image of the same size": (overwrite(os.urandom(4096)), "has another SHA-256"),
            "a truncated image": (lambda entry: os.truncate(os.path.join(entry, "vmlinuz-1.0-fake"), 100),
                                  "has 100 bytes, not the 4096 recorded"),
            "no image": (remove("vmlinuz-1.0-fake"), "its vmlinuz-1.0-fake is missing"),
            "no record": (remove(guests.RECORD), "its record cannot be read"),
            "a record of random bytes": (write_record(os.urandom(300).hex()), "its record cannot be read"),
            "an empty record": (write_record(""), "its record cannot be read"),
        }
        kernel, _ = self.fetch()
        entry = os.path.dirname(kernel.options[1])
        for name, (damage, why) in cases.items():
            with self.subTest(name):
                damage(entry)
                starts = self.starts()
                again, lines = self.fetch()
                self.assertEqual(again, kernel)
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], rf"guests: the cached {os.path.basename(entry)} is damaged: .*{why}.*; "
                                           "fetching it anew$")
                self.assertEqual(self.starts(), starts + 1)
                with open(kernel.options[1], "rb") as f:
                    self.assertEqual(f.read(), self.image)

    def test_what_an_interrupted_fetch_left_is_never_taken_for_an_entry(self):
        kernel, _ = self.fetch()
        entry = os.path.dirname(kernel.options[1])
        # As a fetch killed before its last step leaves it: the entry's
        # files in ENTRY.part, the entry itself gone.
        shutil.rmtree(entry)
        os.makedirs(entry + ".part")
        with open(os.path.join(entry + ".part", "vmlinuz-1.0-fake"), "wb") as f:
            f.write(self.image[:100])
        again, _ = self.fetch()
        self.assertEqual(again, kernel)
        self.assertEqual(self.starts(), 2)
        self.assertFalse(os.path.exists(entry + ".part"))

    def test_a_package_other_than_the_signed_index_gives_is_refused(self):
        cases = {  # name: (the fake's settings, what the fetch says)
            "other bytes than indexed": ({"FAKE_INDEXED_SHA256": "0" * 64},
                                         "^mmdebstrap fetched linux-image-fake_1%3a1.0_armhf.deb with SHA-256 "
                                         "[0-9a-f]{64} and \\d+ bytes, not the 0{64} and \\d+ of Debian's signed "
                                         "index$"),
            "a package that no index names": ({"FAKE_UNINDEXED": "linux-image-other_1.0_armhf.deb"},
                                              "^mmdebstrap fetched linux-image-other_1.0_armhf.deb, which no Packages "
                                              "index that apt fetched names$"),
        }
        for name, (settings, said) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(guests.FetchFailed, said):
                    self.fetch(**settings)
                self.assertEqual([entry for entry in os.listdir(os.path.join(self.cache, "helloworld"))
                                  if not entry.endswith(".lock")], [])

    def test_why_a_fetch_failed_is_told_in_one_line(self):
        cases = {  # mmdebstrap's errors, as it printed them: the words that say why
            "E: Failed to fetch http://deb.debian.org/debian/pool/main/l/linux/"
            "linux-image-6.1.0-50-rpi_6.1.176-1_armel.deb  Undetermined Error [IP: 127.0.0.1 18761]\n"
            "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?\n":
                "a download was cut short (linux-image-6.1.0-50-rpi_6.1.176-1_armel.deb: Undetermined Error "
                "[IP: 127.0.0.1 18761]); try again",
            "Err:1 http://deb.debian.org/debian bookworm InRelease\n"
            "  Temporary failure resolving 'deb.debian.org'\n":
                "Debian's archive cannot be reached (offline?)",
            "tar: ./usr/lib/arm-linux-gnueabihf/libc.so.6: Cannot write: No space left on device\n"
            "E: mmdebstrap failed to run\n":
                "the disk is full (",
        }
        for errors, why in cases.items():
            with self.subTest(why):
                with self.assertRaises(guests.FetchFailed) as raised:
                    self.fetch(FAKE_ERRORS=errors)
                message = str(raised.exception)
                self.assertTrue(message.startswith("mmdebstrap cannot fetch Debian 12's linux-image-fake for "
                                                   f"armhf: {why}"), message)
                self.assertNotIn("\n", message)

    def test_a_hang_up_or_an_interruption_during_a_fetch_leaves_nothing_in_the_cache_or_tmp(self):
        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(number).name):
                script = textwrap.dedent("""
                    import dataclasses, guests
                    guests.kernel(dataclasses.replace(guests.GUESTS["virt-a15-bookworm"],
                                                      kernel_package="linux-image-fake"))
                    """)
                # In a session of its own, as a terminal's foreground
                # process group: a hang-up reaches every process of it.
                fetch = subprocess.Popen([sys.executable, "-c", script], env={**os.environ, **self.environment,
                                                                             "FAKE_HANG": "1"},
                                         start_new_session=True, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while not self.mmdebstrap_files() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(self.mmdebstrap_files(), "the fake mmdebstrap never began")
                os.killpg(fetch.pid, number)
                _, errors = fetch.communicate(timeout=60)
                self.assertNotEqual(fetch.returncode, 0, errors)
                cache = os.path.join(self.cache, "helloworld")
                self.assertEqual([name for name in os.listdir(cache) if not name.endswith(".lock")], [], errors)
                self.assertEqual(os.listdir(self.tmp), [], errors)

    def mmdebstrap_files(self):
        """mmdebstrap's temporary directories, wherever it made them."""
        return glob.glob(os.path.join(self.tmp, "mmdebstrap.*")) + glob.glob(
            os.path.join(self.cache, "helloworld", "*", "**", "mmdebstrap.*"), recursive=True)


class DiskFullTest(unittest.TestCase):
    """A full disk while an initramfs is written, told in one line."""

    def test_a_full_disk_while_the_initramfs_is_written_is_told_in_one_line(self):
        with tempfile.TemporaryDirectory() as tree:
            with open(os.path.join(tree, "init"), "wb") as f:
                f.write(os.urandom(1 << 20))
            with self.assertRaisesRegex(guests.GuestFailed, r"^cannot write /dev/full: No space left on device "
                                                            r"\(\d+ MB free there\)$"):
                guests.make_initramfs("/dev/full", tree)


if __name__ == "__main__":
    harness.main()
