"""The ARM Linux guests in qemu, for the tests and the benchmark: their
kernels and boards, the Debian userlands the tests install the release in,
the initramfs that carries a guest's files, and a boot that reads the
console.

  versatilepb        Linux 2.6.32, the oldest kernel promised, on an ARM926
                     (ARMv5TE), from an image the caller names and pins;
  raspi0-bookworm    Debian 12 armel, its rpi kernel (6.1) on an ARM1176
                     (ARMv6);
  virt-a15-SUITE     Debian 12, 13 and unstable armhf, each with its armmp
                     kernel (6.1, 6.12, the newest) on a Cortex-A15 (ARMv7);
  virt-a53-SUITE     Debian 12, 13 and unstable arm64, each with its arm64
                     kernel on a Cortex-A53 (ARMv8), which runs the 32-bit
                     executables through its AArch32 layer;
  virt-a64fx-trixie  Debian 13 arm64 on an A64FX (ARMv8.2), which, as many
                     arm64 CPUs, runs no 32-bit code at all: the tests show
                     what a user of such a CPU sees.

This file is the one place that names the guests: the tests' CMake makes
a kernel test of each, and the benchmark measures each that runs 32-bit
code, against the goals that bench/goals.toml must hold for exactly those.

Debian 13's armel packages cannot be fetched from the archive these
machines reach (some are missing), and unstable has no armel, so Debian 12
is the armel system. Debian's kernels and userlands are fetched with
mmdebstrap, which checks the archive's signatures and runs nothing it
unpacks, once into CACHE_DIR. Each guest's /init prints a begin line, does
its work, prints an end line and, for the tests, reboots, which ends qemu;
the host ends qemu itself once it has read the end line, or at the time
limit.
"""

import contextlib
import dataclasses
import fcntl
import hashlib
import os
import re
import selectors
import subprocess
import tarfile
import tempfile
import time

BOOT_TIME_LIMIT = 300  # seconds, from qemu's start to the /init's end line, on 2 busy cores
CACHE_DIR = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                         "helloworld")
COMMAND_LINE = "console=ttyAMA0 rdinit=/init panic=-1 quiet"
SUITE_NAMES = {"bookworm": "Debian 12", "trixie": "Debian 13", "sid": "Debian unstable"}
# The copy of the archive that these machines reach lags behind unstable:
# its Release is past its Valid-Until by weeks, so apt refuses it unless
# told not to look. The signatures are checked all the same.
SUITE_OPTIONS = {"sid": ('--aptopt=Acquire::Check-Valid-Until "false"',)}

# What dpkg and apt need to install, remove and purge a package, what the
# tests' script there uses (setarch among util-linux's programs), and an OCI
# runtime and podman for the container image (netavark and gpg named, or
# apt would pick far larger alternatives); no documentation, to keep the
# initramfs small.
USERLAND_PACKAGES = ("dpkg", "apt", "dash", "coreutils", "diffutils", "findutils", "gzip", "tar",
                     "libc-bin", "mount", "util-linux", "crun", "podman", "netavark", "gpg")
USERLAND_EXCLUDED = ("/usr/share/doc/*", "/usr/share/man/*", "/usr/share/locale/*", "/usr/share/info/*")
# A merged /usr's links, which Debian 13 on makes in a package's scripts,
# and the extract variant never runs.
MERGED_USR_LINKS = {"bin": "usr/bin", "sbin": "usr/sbin", "lib": "usr/lib"}


@dataclasses.dataclass(frozen=True)
class Guest:
    name: str
    cpu: str  # the CPU's name, for tables
    board: str  # the board and CPU, for people
    qemu: str
    machine: tuple  # qemu's board, CPU and memory options
    uname_machine: str  # what uname -m tells a process there, 32-bit where it can be
    # Debian's release, architecture and kernel package, for the guests
    # that come from Debian's archive; None for the oldest kernel, from an
    # image.
    suite: str = None
    debian_architecture: str = None
    kernel_package: str = None
    device_tree: str = None  # in the kernel package's /usr/lib/linux-image-*/
    command_line: str = COMMAND_LINE
    runs_32_bit_code: bool = True  # False for a CPU without AArch32 at EL0
    # Whether the tests use the release's apt repository there as its users
    # do: on one system of each kind (Debian 12 armel, Debian 13 armhf, and
    # Debian 13 arm64 with armhf), which keeps the other boots short.
    apt_repository: bool = False


def _cortex_a15(suite):
    return Guest(f"virt-a15-{suite}", "Cortex-A15", "qemu-system-arm -M virt, a Cortex-A15 (ARMv7)",
                 "qemu-system-arm", ("-M", "virt", "-cpu", "cortex-a15", "-m", "1024"), "armv7l",
                 suite, "armhf", "linux-image-armmp", apt_repository=suite == "trixie")


def _cortex_a53(suite):
    return Guest(f"virt-a53-{suite}", "Cortex-A53",
                 "qemu-system-aarch64 -M virt, a Cortex-A53 (ARMv8) running 32-bit code",
                 "qemu-system-aarch64", ("-M", "virt", "-cpu", "cortex-a53", "-m", "1024"), "aarch64",
                 suite, "arm64", "linux-image-arm64", apt_repository=suite == "trixie")


GUESTS = {guest.name: guest for guest in (
    Guest("versatilepb", "ARM926", "qemu-system-arm -M versatilepb, an ARM926 (ARMv5TE)",
          "qemu-system-arm", ("-M", "versatilepb", "-cpu", "arm926", "-m", "256"), "armv5tejl"),
    Guest("raspi0-bookworm", "ARM1176", "qemu-system-arm -M raspi0, an ARM1176 (ARMv6)",
          "qemu-system-arm", ("-M", "raspi0"), "armv6l",
          "bookworm", "armel", "linux-image-rpi", "bcm2835-rpi-zero.dtb",
          # The power-domain driver oopses under qemu's raspi0.
          COMMAND_LINE + " initcall_blacklist=bcm2835_pm_driver_init", apt_repository=True),
    *(_cortex_a15(suite) for suite in SUITE_NAMES),
    *(_cortex_a53(suite) for suite in SUITE_NAMES),
    # Its kernel needs the GICv3 that the CPU's system registers assume.
    Guest("virt-a64fx-trixie", "A64FX", "qemu-system-aarch64 -M virt, an A64FX (ARMv8.2) without 32-bit code",
          "qemu-system-aarch64", ("-M", "virt,gic-version=3", "-cpu", "a64fx", "-m", "1024"), "aarch64",
          "trixie", "arm64", "linux-image-arm64", runs_32_bit_code=False),
)}


@dataclasses.dataclass(frozen=True)
class Kernel:
    release: str  # a pattern for what uname -r says there
    options: tuple  # qemu's options for the image and its device tree


class GuestUnavailable(Exception):
    """The guest cannot boot here; the message says how to make it boot."""


class FetchFailed(Exception):
    """Debian's archive could not be reached or did not have the packages."""


def kernel(guest, old_kernel_image=None, old_kernel_sha256=None):
    """The guest's kernel: Debian's, fetched once, or for the oldest the
    named image, once its SHA-256 is the pinned one."""
    if guest.kernel_package:
        return fetch_kernel(guest)
    if not old_kernel_image:
        raise GuestUnavailable(
            "no old kernel image: configure with -DOLD_KERNEL_IMAGE=PATH, a zImage for "
            "qemu-system-arm -M versatilepb (such as Debian 6's 2.6.32-5-versatile), "
            "and -DOLD_KERNEL_SHA256=its SHA-256")
    # Named but not there is a fault, not a choice: the test fails.
    if not os.path.isfile(old_kernel_image):
        raise AssertionError(f"{old_kernel_image}: no such file, though OLD_KERNEL_IMAGE names it; not booted")
    with open(old_kernel_image, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if digest != old_kernel_sha256:
        raise AssertionError(f"{old_kernel_image}: SHA-256 {digest}, expected {old_kernel_sha256}; not booted")
    return Kernel(r"2\.6\.32(-.+)?", ("-kernel", old_kernel_image))


# Unpack only, without chroot: nothing unpacked is run, so this serves root
# and a normal user alike, with no subordinate ids or namespaces.
EXTRACT = ("--mode=chrootless", "--variant=extract")

# What apt says when the archive cannot be reached at all, as opposed to a
# package or file the archive lacks.
UNREACHABLE = re.compile(r"Temporary failure resolving|Could not resolve|Could not connect|"
                         r"Network is unreachable|No route to host|Connection (refused|timed out)")


def _extract(suite, architecture, packages, output, excluded=(), included=()):
    """Debian's packages of the release and architecture and what they
    depend on, unpacked by mmdebstrap into the tarball OUTPUT."""
    command = ["mmdebstrap", *EXTRACT, *SUITE_OPTIONS.get(suite, ()), f"--architectures={architecture}",
               "--include=" + ",".join(packages), *(f"--dpkgopt=path-exclude={path}" for path in excluded),
               *(f"--dpkgopt=path-include={path}" for path in included), suite, output]
    try:
        result = subprocess.run(command, capture_output=True, text=True, check=False)
    except FileNotFoundError:
        raise FetchFailed("mmdebstrap not found; script/bootstrap installs it") from None
    if result.returncode != 0:
        errors = [line for line in result.stderr.splitlines() if line.startswith(("E:", "Err:", "  "))]
        if UNREACHABLE.search(result.stderr):
            advice = ("Debian's archive cannot be reached (offline?): try again once it can, "
                      "or leave the guests out with `script/test -LE kernel`")
        else:
            advice = ("see mmdebstrap's errors above; a file the archive lacks (404) may come with "
                      "its next update, or leave the guests out with `script/test -LE kernel`")
        raise FetchFailed("\n".join([
            f"mmdebstrap cannot fetch {SUITE_NAMES[suite]}'s {','.join(packages)} for {architecture}:",
            *(errors[-12:] or result.stderr.splitlines()[-12:]), advice]))


def _cache_name(suite, *words):
    """A name for what these words ask of Debian's archive, with a digest of
    them, so that a change of packages or options fetches anew."""
    digest = hashlib.sha256(repr((EXTRACT, SUITE_OPTIONS.get(suite), suite, *words)).encode()).hexdigest()[:12]
    return f"{suite}-{words[0]}-{digest}"


# Where a kernel package puts its image: /boot until Debian 13, the
# modules' directory after it.
KERNEL_IMAGE = re.compile(r"\./boot/vmlinuz-(.+)|\./usr/lib/modules/([^/]+)/vmlinuz")


@contextlib.contextmanager
def _cache_lock(path):
    """Holds the cache's lock for the file or directory: the guests' tests
    run side by side, and two of them may want the same kernel or system."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    with open(path.removesuffix(".tar") + ".lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# script/in-debian owns the cache's rule of what is unused and removed,
# for its systems and the guests' kernels and userlands alike.
IN_DEBIAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "script", "in-debian")


def _use(path):
    """Marks the cached kernel or userland as used now, and removes what no
    run has used for long (two checkouts, a release branch and main, may
    use different ones side by side, and each must keep its own)."""
    os.utime(path)
    subprocess.run([IN_DEBIAN, "--remove-unused"], check=True)


def fetch_kernel(guest):
    """The kernel image of the guest's Debian kernel package (and its device
    tree, where the board needs one), from the cache or else fetched. The
    file names keep the kernel's release, which the package's names."""
    kernel_dir = os.path.join(CACHE_DIR, f"{guest.kernel_package}-" + _cache_name(
        guest.suite, guest.debian_architecture, guest.kernel_package, guest.device_tree))
    with _cache_lock(kernel_dir), tempfile.TemporaryDirectory(dir=CACHE_DIR) as download_dir:
        if not os.path.isdir(kernel_dir):
            tarball = os.path.join(download_dir, "kernel.tar")
            # Neither the modules nor /usr/share are needed to boot.
            _extract(guest.suite, guest.debian_architecture, [guest.kernel_package], tarball,
                     excluded=("/lib/modules/*", "/usr/lib/modules/*", "/usr/share/*"),
                     included=("/usr/lib/modules/*/vmlinuz",))
            unpacked = os.path.join(download_dir, "kernel")
            os.mkdir(unpacked)
            with tarfile.open(tarball) as archive:
                for member in archive.getmembers():
                    image = KERNEL_IMAGE.fullmatch(member.name)
                    if image and member.isfile():
                        name = "vmlinuz-" + (image.group(1) or image.group(2))
                    elif guest.device_tree and member.name.endswith("/" + guest.device_tree):
                        name = guest.device_tree
                    else:
                        continue
                    with open(os.path.join(unpacked, name), "wb") as f:
                        f.write(archive.extractfile(member).read())
            os.replace(unpacked, kernel_dir)
        _use(kernel_dir)
    image, = (name for name in os.listdir(kernel_dir) if name.startswith("vmlinuz-"))
    options = ["-kernel", os.path.join(kernel_dir, image)]
    if guest.device_tree:
        options += ["-dtb", os.path.join(kernel_dir, guest.device_tree)]
    return Kernel(re.escape(image.removeprefix("vmlinuz-")), tuple(options))


def fetch_userland(suite, architecture):
    """A tarball of the small Debian system of USERLAND_PACKAGES for the
    release and architecture, from the cache or else fetched. It is only
    unpacked: nothing of it is configured."""
    tarball = os.path.join(CACHE_DIR, "userland-" + _cache_name(
        suite, architecture, USERLAND_PACKAGES, USERLAND_EXCLUDED, MERGED_USR_LINKS) + ".tar")
    with _cache_lock(tarball), tempfile.TemporaryDirectory(dir=CACHE_DIR) as download_dir:
        if not os.path.isfile(tarball):
            fetched = os.path.join(download_dir, "userland.tar")
            _extract(suite, architecture, USERLAND_PACKAGES, fetched, excluded=USERLAND_EXCLUDED)
            with tarfile.open(fetched) as archive:
                top = {name.removeprefix("./").split("/")[0] for name in archive.getnames()}
            links = os.path.join(download_dir, "links")
            os.mkdir(links)
            missing = [name for name in MERGED_USR_LINKS if name not in top]
            for name in missing:
                os.symlink(MERGED_USR_LINKS[name], os.path.join(links, name))
            # mmdebstrap leaves its exclusions in dpkg's configuration; the
            # guest's dpkg must install packages whole.
            subprocess.run(["bsdtar", "-c", "-f", tarball + ".part", "--exclude",
                            "./etc/dpkg/dpkg.cfg.d/99mmdebstrap", "@" + fetched,
                            *(["-C", links, *missing] if missing else [])], check=True)
            os.replace(tarball + ".part", tarball)
        _use(tarball)
    return tarball


def make_initramfs(output, *sources):
    """Writes a cpio (newc) initramfs of the sources, in order, each a
    directory or a tarball, every entry owned by root. Not compressed: the
    emulated CPU would take longer to unpack it than qemu to load it."""
    command = ["bsdtar", "-c", "-f", "-", "--format", "newc", "--uid", "0", "--gid", "0"]
    for source in sources:
        command += ["-C", source, "."] if os.path.isdir(source) else ["@" + source]
    with open(output, "wb") as f:
        subprocess.run(command, stdout=f, check=True)


# What a kernel prints when it panics. panic=-1 reboots at once, and
# -no-reboot ends qemu then, but Linux 2.6.32's reset of the versatilepb
# board is one that qemu does not emulate, so the host ends the boot
# itself, a second after the panic, for the rest of its message.
PANIC = b"Kernel panic - not syncing"


def _boot_once(command, end):
    guest = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env={**os.environ, "QEMU_AUDIO_DRV": "none"})
    console = b""
    deadline = time.monotonic() + BOOT_TIME_LIMIT
    with selectors.DefaultSelector() as selector:
        selector.register(guest.stdout, selectors.EVENT_READ)
        try:
            while end.encode() not in console and time.monotonic() < deadline:
                if PANIC in console:
                    deadline = min(deadline, time.monotonic() + 1)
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


def boot(guest, kernel, initramfs, begin, end):
    """Boots the guest and returns its console up to the end line, or all of
    it when that never came within the time limit or after a panic. An
    emulated board can hang before user space, so a guest whose /init never
    began is booted once more, unless its kernel panicked; once it has
    begun, there is no second try."""
    command = [guest.qemu, *guest.machine, *kernel.options, "-append", guest.command_line,
               "-initrd", initramfs, "-nic", "none", "-serial", "stdio", "-monitor", "none",
               "-display", "none", "-no-reboot"]
    console = _boot_once(command, end)
    if begin not in console and PANIC.decode() not in console:
        print(f"{guest.name}: /init never began; booting once more", flush=True)
        console = _boot_once(command, end)
    return console


if __name__ == "__main__":
    # The guests' names, one a line, for the build.
    print("\n".join(GUESTS))
