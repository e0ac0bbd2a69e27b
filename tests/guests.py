"""The two ARM Linux guests in qemu-system-arm, for the tests and the
benchmark: their kernels, their boards, and a boot that reads the console.

  versatilepb  the oldest kernel promised, Linux 2.6.32 on an ARM926
               (ARMv5TE), from an image the caller names and pins;
  raspi0       Linux 6.1 on an ARM1176 (ARMv6), Debian 12's linux-image-rpi,
               fetched once into a cache directory and never installed.

Each boots an initramfs whose /init prints a begin line, does its work,
prints an end line and leaves qemu running.
"""

import glob
import hashlib
import os
import re
import selectors
import shutil
import subprocess
import tempfile
import time

BOOT_TIME_LIMIT = 120  # seconds, from qemu's start to the /init's end line
DESCRIPTIONS = {
    "versatilepb": "qemu-system-arm -M versatilepb -cpu arm926 (ARMv5TE)",
    "raspi0": "qemu-system-arm -M raspi0, an ARM1176 (ARMv6)",
}


class GuestUnavailable(Exception):
    """The guest cannot boot here; the message says how to make it boot."""


def versatilepb(image, sha256):
    """qemu's machine options for Linux 2.6.32 on an ARM926, once the
    image's SHA-256 is the pinned one."""
    if not image or not os.path.isfile(image):
        raise GuestUnavailable(
            "no old kernel image: configure with -DOLD_KERNEL_IMAGE=PATH, a zImage for "
            "qemu-system-arm -M versatilepb (such as Debian 6's 2.6.32-5-versatile), "
            "and -DOLD_KERNEL_SHA256=its SHA-256")
    with open(image, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if digest != sha256:
        raise AssertionError(f"{image}: SHA-256 {digest}, expected {sha256}; not booted")
    return ["-M", "versatilepb", "-cpu", "arm926", "-m", "256", "-kernel", image,
            "-append", "console=ttyAMA0 rdinit=/init panic=-1 quiet"]


def raspi0(cache_dir):
    """qemu's machine options for Linux 6.1 on an ARM1176."""
    kernel, tree = fetch_rpi_kernel(cache_dir)
    # The power-domain driver oopses under qemu's raspi0.
    return ["-M", "raspi0", "-kernel", kernel, "-dtb", tree, "-append",
            "console=ttyAMA0 rdinit=/init panic=-1 quiet initcall_blacklist=bcm2835_pm_driver_init"]


def machine_options(guest, old_kernel_image, old_kernel_sha256, cache_dir):
    """qemu's machine options for the guest named in DESCRIPTIONS."""
    if guest == "versatilepb":
        return versatilepb(old_kernel_image, old_kernel_sha256)
    return raspi0(cache_dir)


def _run(*command, cwd=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)


def fetch_rpi_kernel(cache_dir):
    """The kernel and device tree of Debian's linux-image-rpi:armel, from
    the cache or else fetched with apt, which checks the package against the
    archive's signatures, and unpacked there."""
    for attempt in ("as it is", "after apt-get update"):
        failure = depends = _run("apt-cache", "depends", "linux-image-rpi:armel")
        match = re.search(r"Depends: (linux-image-[\w.-]+-rpi)", depends.stdout)
        if match:
            package = match.group(1)  # names the current ABI version
            kernel_dir = os.path.join(cache_dir, package)
            kernel = os.path.join(kernel_dir, "vmlinuz")
            tree = os.path.join(kernel_dir, "bcm2835-rpi-zero.dtb")
            if os.path.isfile(kernel) and os.path.isfile(tree):
                return kernel, tree
            os.makedirs(cache_dir, exist_ok=True)
            with tempfile.TemporaryDirectory(dir=cache_dir) as download_dir:
                failure = _run("apt-get", "download", f"{package}:armel", cwd=download_dir)
                if failure.returncode == 0:
                    deb, = glob.glob(os.path.join(download_dir, "*.deb"))
                    unpacked = os.path.join(download_dir, "unpacked")
                    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
                    os.makedirs(kernel_dir, exist_ok=True)
                    shutil.copy(glob.glob(os.path.join(unpacked, "boot/vmlinuz-*"))[0], kernel)
                    shutil.copy(glob.glob(os.path.join(
                        unpacked, "usr/lib/linux-image-*/bcm2835-rpi-zero.dtb"))[0], tree)
                    return kernel, tree
        if attempt == "as it is" and os.geteuid() == 0:
            _run("apt-get", "update")  # the package lists may be stale
        else:
            break
    raise AssertionError("cannot fetch Debian's linux-image-rpi:armel (run `apt-get update` as root "
                         f"if the package lists are stale): {failure.stdout}{failure.stderr}")


def _boot_once(qemu, machine_options, initramfs, end):
    command = [qemu, *machine_options, "-initrd", initramfs, "-nic", "none",
               "-serial", "stdio", "-monitor", "none", "-display", "none", "-no-reboot"]
    guest = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env={**os.environ, "QEMU_AUDIO_DRV": "none"})
    console = b""
    deadline = time.monotonic() + BOOT_TIME_LIMIT
    with selectors.DefaultSelector() as selector:
        selector.register(guest.stdout, selectors.EVENT_READ)
        try:
            while end.encode() not in console and time.monotonic() < deadline:
                if selector.select(timeout=deadline - time.monotonic()):
                    chunk = os.read(guest.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    console += chunk
        finally:
            guest.kill()
            guest.wait()
            guest.stdout.close()
    return console.decode(errors="replace")


def boot(qemu, machine_options, initramfs, begin, end):
    """Boots the guest and returns its console up to the end line, or all of
    it when that never came within the time limit. An emulated board can
    hang before user space, so a guest whose /init never began is booted
    once more; once it has begun, there is no second try."""
    console = _boot_once(qemu, machine_options, initramfs, end)
    if begin not in console:
        print(f"{machine_options[1]}: /init never began; booting once more", flush=True)
        console = _boot_once(qemu, machine_options, initramfs, end)
    return console
