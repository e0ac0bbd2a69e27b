"""The program as it ships, under a real ARM Linux kernel in qemu-system-arm:
the kernel loads the executable, sets up its process, serves its system
calls and ends it. The guest's /init, the suite's own driver, runs every
case and reports it on the console; this side boots the guest once, reads
the report and checks each case.

Usage: test_kernel.py GUEST [unittest options], GUEST one of
  versatilepb  the oldest kernel promised, Linux 2.6.32 on an ARM926
               (ARMv5TE), from OLD_KERNEL_IMAGE;
  raspi0       Linux 6.1 on an ARM1176 (ARMv6), Debian 12's linux-image-rpi,
               fetched once into KERNEL_CACHE_DIR.
"""

import glob
import hashlib
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BANNER, UNREAD_INPUT

QEMU = os.environ["QEMU_SYSTEM_ARM"]
INITRAMFS = os.environ["INITRAMFS"]
BOOT_TIME_LIMIT = 120  # seconds, from qemu's start to the driver's last line
BEGIN = "helloworld-guest: begin"
END = "helloworld-guest: end"

WRITTEN = {"status": "exit:0", "stdout": BANNER.hex(), "stderr": "-"}
LOST = {"status": "exit:1", "stderr": "-"}
EXPECTED = {
    "no-arguments": WRITTEN,
    "many-and-empty-arguments": WRITTEN,
    "empty-environment": WRITTEN,
    "stdin-closed": WRITTEN,
    "stdin-pipe-with-data": {**WRITTEN, "unread": UNREAD_INPUT.hex()},
    "stdout-closed": LOST,
    "stdout-full": LOST,
    "stdout-pipe-without-reader": {"status": f"signal:{signal.SIGPIPE.value}", "stderr": "-"},
}


def old_kernel():
    """The qemu command line of the 2.6.32 guest, after the image's SHA-256
    is checked."""
    image = os.environ.get("OLD_KERNEL_IMAGE", "")
    if not os.path.isfile(image):
        raise unittest.SkipTest(
            "no old kernel image: configure with -DOLD_KERNEL_IMAGE=PATH, a zImage for "
            "qemu-system-arm -M versatilepb (such as Debian 6's 2.6.32-5-versatile), "
            "and -DOLD_KERNEL_SHA256=its SHA-256")
    with open(image, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if digest != os.environ["OLD_KERNEL_SHA256"]:
        raise AssertionError(f"{image}: SHA-256 {digest}, expected {os.environ['OLD_KERNEL_SHA256']}; not booted")
    return ["-M", "versatilepb", "-cpu", "arm926", "-m", "256", "-kernel", image,
            "-append", "console=ttyAMA0 rdinit=/init panic=-1 quiet"]


def apt(*command, cwd=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)


def fetch_rpi_kernel():
    """The kernel and device tree of Debian's linux-image-rpi:armel, from
    the cache or else fetched (apt checks it against the archive's
    signatures) and unpacked there, never installed."""
    cache_dir = os.environ["KERNEL_CACHE_DIR"]
    for attempt in ("as it is", "after apt-get update"):
        depends = apt("apt-cache", "depends", "linux-image-rpi:armel")
        match = re.search(r"Depends: (linux-image-[\w.-]+-rpi)", depends.stdout)
        if match:
            package = match.group(1)
            kernel_dir = os.path.join(cache_dir, package)
            kernel, tree = os.path.join(kernel_dir, "vmlinuz"), os.path.join(kernel_dir, "bcm2835-rpi-zero.dtb")
            if os.path.isfile(kernel) and os.path.isfile(tree):
                return kernel, tree
            os.makedirs(cache_dir, exist_ok=True)
            with tempfile.TemporaryDirectory(dir=cache_dir) as download_dir:
                download = apt("apt-get", "download", f"{package}:armel", cwd=download_dir)
                if download.returncode == 0:
                    deb, = glob.glob(os.path.join(download_dir, "*.deb"))
                    unpacked = os.path.join(download_dir, "unpacked")
                    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
                    os.makedirs(kernel_dir, exist_ok=True)
                    shutil.copy(glob.glob(os.path.join(unpacked, "boot/vmlinuz-*"))[0], kernel)
                    shutil.copy(glob.glob(os.path.join(unpacked, "usr/lib/linux-image-*/bcm2835-rpi-zero.dtb"))[0], tree)
                    return kernel, tree
            failure = download
        else:
            failure = depends
        if attempt == "as it is":
            if os.geteuid() != 0:
                break
            apt("apt-get", "update")
    raise AssertionError("cannot fetch Debian's linux-image-rpi:armel (run `apt-get update` as root "
                         f"if the package lists are stale): {failure.stdout}{failure.stderr}")


def raspi0():
    kernel, tree = fetch_rpi_kernel()
    # The power-domain driver oopses under qemu's raspi0.
    return ["-M", "raspi0", "-kernel", kernel, "-dtb", tree, "-append",
            "console=ttyAMA0 rdinit=/init panic=-1 quiet initcall_blacklist=bcm2835_pm_driver_init"]


GUESTS = {"versatilepb": old_kernel, "raspi0": raspi0}


def boot(machine_options):
    """Boots the guest and returns its console up to the driver's last line,
    or all of it when that never came within the time limit."""
    command = [QEMU, *machine_options, "-initrd", INITRAMFS, "-nic", "none",
               "-serial", "stdio", "-monitor", "none", "-display", "none", "-no-reboot"]
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env={**os.environ, "QEMU_AUDIO_DRV": "none"})
    console = b""
    deadline = time.monotonic() + BOOT_TIME_LIMIT
    with selectors.DefaultSelector() as selector:
        selector.register(qemu.stdout, selectors.EVENT_READ)
        try:
            while END.encode() not in console and time.monotonic() < deadline:
                if selector.select(timeout=deadline - time.monotonic()):
                    chunk = os.read(qemu.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    console += chunk
        finally:
            qemu.kill()
            qemu.wait()
            qemu.stdout.close()
    return console.decode(errors="replace")


def parse(console):
    """The guest's uname fields, and each case's report as a dictionary."""
    system, cases = {}, {}
    for line in console.splitlines():
        begin = re.search(rf"{BEGIN} (.*)", line)
        case = re.search(r"helloworld-guest: case (\S+) (.*)", line)
        if begin:
            system = dict(field.split("=", 1) for field in begin.group(1).split())
        elif case:
            cases[case.group(1)] = dict(field.split("=", 1) for field in case.group(2).split())
    return system, cases


class KernelTest(unittest.TestCase):
    guest = None

    @classmethod
    def setUpClass(cls):
        machine_options = GUESTS[cls.guest]()
        cls.console = boot(machine_options)
        if BEGIN not in cls.console:
            # An emulated board can hang before user space; once the driver
            # has started there is no second try.
            print(f"{cls.guest}: the driver never started; booting once more", flush=True)
            cls.console = boot(machine_options)
        cls.system, cls.cases = parse(cls.console)
        print(f"{cls.guest}: Linux {cls.system.get('release')} on {cls.system.get('machine')}", flush=True)

    def test_driver_ran_to_its_end(self):
        self.assertIn(END, self.console, f"console:\n{self.console}")

    def test_every_case_behaves_as_under_any_kernel(self):
        self.assertEqual(sorted(self.cases), sorted(EXPECTED), f"console:\n{self.console}")
        for name, expected in EXPECTED.items():
            with self.subTest(name):
                self.assertEqual(self.cases.get(name), expected)


if __name__ == "__main__":
    KernelTest.guest = sys.argv.pop(1)
    unittest.main()
