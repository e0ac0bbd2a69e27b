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
unpacks, once into CACHE_DIR, each entry with a record of the SHA-256 that
Debian's signed indexes give its packages and of the files kept, which is
checked before every use. Each guest's /init prints a begin line, does its
work, prints an end line and, for the tests, reboots, which ends qemu; the
host ends qemu itself once it has read the end line, after a panic, or
when the console has been silent too long.
"""

import contextlib
import ctypes
import dataclasses
import fcntl
import hashlib
import io
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tarfile
import time

from debian import deb822

# How long a boot may take. A busy host stalls the emulated CPU for many
# seconds at a time, so the limit follows the guest's progress: the
# console may stay silent for IDLE_LIMIT seconds, and the whole boot may
# take BOOT_LIMIT seconds. On a host at three times its cores' load, the
# longest silence measured was 110 s (raspi0's podman step), the longest
# boot 360 s (raspi0's).
IDLE_LIMIT = 300
BOOT_LIMIT = 1200
# Every guest's clock: one nanosecond for each instruction that its CPU
# executes, kernel and user alike, and no sleep while it idles (the clock
# jumps to the next timer instead). So a guest's CLOCK_MONOTONIC counts
# instructions, which repeat from run to run and host to host, and which
# no stall of a busy host advances.
COUNTED_CLOCK = ("-icount", "shift=0,sleep=off")
# After a panic, the seconds that the rest of its message may take.
PANIC_GRACE = 2
# While a guest boots, a line at least this often (seconds) says where it
# is, for whoever waits on it.
HEARTBEAT = 15
CACHE_DIR = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                         "helloworld")
# A stalled emulated CPU is the host's doing, not a lockup of the guest's:
# no soft-lockup detector (every kernel from 2.6.32 on takes nosoftlockup)
# and no RCU stall warnings (rcupdate's parameter from 2.6.33 on; a kernel
# ignores a module's parameter that it lacks).
COMMAND_LINE = "console=ttyAMA0 rdinit=/init panic=-1 quiet nosoftlockup rcupdate.rcu_cpu_stall_suppress=1"
SUITE_NAMES = {"bookworm": "Debian 12", "trixie": "Debian 13", "sid": "Debian unstable"}
# The copy of the archive that these machines reach lags behind unstable:
# its Release is past its Valid-Until by weeks, so apt refuses it unless
# told not to look. The signatures are checked all the same.
SUITE_OPTIONS = {"sid": ('--aptopt=Acquire::Check-Valid-Until "false"',)}

# What dpkg and apt need to install, remove and purge a package, what the
# tests' script there uses (setarch among util-linux's programs), and an OCI
# runtime and podman for the container image (netavark and gpg named, or
# apt would pick far larger alternatives); no documentation, to keep the
# initramfs small. Of the translations, only the French of the C library
# and util-linux, and of the locales' sources one character map: the
# package's check of the CPU is tried in a French locale made there.
USERLAND_PACKAGES = ("dpkg", "apt", "dash", "coreutils", "diffutils", "findutils", "gzip", "tar",
                     "libc-bin", "mount", "util-linux", "crun", "podman", "netavark", "gpg",
                     "libc-l10n", "util-linux-locales", "locales")
USERLAND_EXCLUDED = ("/usr/share/doc/*", "/usr/share/man/*", "/usr/share/locale/*", "/usr/share/info/*",
                     "/usr/share/i18n/*")
USERLAND_INCLUDED = ("/usr/share/locale/fr/LC_MESSAGES/libc.mo", "/usr/share/locale/fr/LC_MESSAGES/util-linux.mo",
                     "/usr/share/i18n/charmaps/ANSI_X3.4-1968.gz")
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
    # The board's timer interrupts once its counter reaches the compare
    # value that the kernel wrote, its next tick; where the counter has
    # passed that value already, qemu's counts 2^32 microseconds, 71
    # minutes, before it interrupts. qemu's counter is the host's clock,
    # so a host that stalls the emulated CPU between the kernel's reading
    # of the counter and its writing of the compare value hangs the guest
    # for that long. Every guest's clock is the count of the instructions
    # that its CPU executes (COUNTED_CLOCK), which no stall of the host's
    # advances.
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
    name: str  # the release, for people


class GuestUnavailable(Exception):
    """The guest cannot boot here; the message says how to make it boot."""


class GuestFailed(Exception):
    """A guest could not be made ready; the message, one line, says why."""


class FetchFailed(GuestFailed):
    """Debian's archive could not be reached, did not have the packages, or
    gave what its signed indexes do not."""


def progress(line):
    """A line, with the time, for whoever waits on the guests: on standard
    error, and at once on the descriptor GUESTS_PROGRESS_FD where that is
    set (script/test gives ctest's own, which CTest does not capture as it
    does a test's output)."""
    text = f"{time.strftime('%H:%M:%S')} {line}\n".encode(errors="replace")
    descriptors = [2]
    with contextlib.suppress(ValueError):
        descriptors.append(int(os.environ.get("GUESTS_PROGRESS_FD", "")))
    for fd in descriptors:
        with contextlib.suppress(OSError):
            os.write(fd, text)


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
    digest = _sha256(old_kernel_image)
    if digest != old_kernel_sha256:
        raise AssertionError(f"{old_kernel_image}: SHA-256 {digest}, expected {old_kernel_sha256}; not booted")
    return Kernel(r"2\.6\.32(-.+)?", ("-kernel", old_kernel_image), "2.6.32")


def _sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


# Unpack only, without chroot: nothing unpacked is run, so this serves root
# and a normal user alike, with no subordinate ids or namespaces. The lists
# of Debian's signed indexes and the packages fetched are kept, for the
# cache's record.
EXTRACT = ("--mode=chrootless", "--variant=extract", "--skip=cleanup/apt")
APT_LISTS, APT_ARCHIVES = "./var/lib/apt/lists/", "./var/cache/apt/archives/"

# What apt says when the archive cannot be reached at all, as opposed to a
# package or file the archive lacks; and when a download ended before its
# file did.
UNREACHABLE = re.compile(r"Temporary failure resolving|Could not resolve|Could not connect|"
                         r"Network is unreachable|No route to host|Connection (refused|timed out)")
CUT_SHORT = re.compile(r"Remote end closed connection|File has unexpected size|Size mismatch|"
                       r"Connection reset|Connection failed|Undetermined Error|Hash Sum mismatch")


@contextlib.contextmanager
def _hang_up_ends_with_cleanup():
    """A hang-up or a termination raises SystemExit here, as Ctrl-C raises
    KeyboardInterrupt, so that what a fetch has begun is removed on the
    way out."""
    def leave(number, _):
        raise SystemExit(128 + number)
    previous = {number: signal.signal(number, leave) for number in (signal.SIGHUP, signal.SIGTERM)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _run(command, label, **options):
    """subprocess.run, but that a line says every HEARTBEAT seconds that the
    child, LABEL, is still at work, and that a child still running when
    this process is interrupted is asked to end, and waited for, before
    the interruption goes on: mmdebstrap then removes what it made itself."""
    started = time.monotonic()
    progress(f"guests: {label}: started")
    with subprocess.Popen(command, **options) as child:
        try:
            while True:
                try:
                    out, err = child.communicate(timeout=HEARTBEAT)
                    break
                except subprocess.TimeoutExpired:
                    progress(f"guests: {label}: {time.monotonic() - started:.0f} s")
        except BaseException:
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
            raise
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def _extract(suite, architecture, packages, output, excluded=(), included=()):
    """Debian's packages of the release and architecture and what they
    depend on, unpacked by mmdebstrap into the tarball OUTPUT, its
    temporary files beside it."""
    command = ["mmdebstrap", *EXTRACT, *SUITE_OPTIONS.get(suite, ()), f"--architectures={architecture}",
               "--include=" + ",".join(packages), *(f"--dpkgopt=path-exclude={path}" for path in excluded),
               *(f"--dpkgopt=path-include={path}" for path in included), suite, output]
    scratch = os.path.join(os.path.dirname(output), "tmp")
    os.makedirs(scratch, exist_ok=True)
    what = f"{SUITE_NAMES[suite]}'s {','.join(packages)} for {architecture}"
    try:
        result = _run(command, f"mmdebstrap fetching {what}", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      text=True, env={**os.environ, "TMPDIR": scratch})
    except FileNotFoundError:
        raise FetchFailed("mmdebstrap not found; script/bootstrap installs it") from None
    if result.returncode != 0:
        errors = [line for line in result.stderr.splitlines() if line.startswith(("E:", "Err:", "  "))]
        print("\n".join(errors[-12:] or result.stderr.splitlines()[-12:]), file=sys.stderr)
        cut_short = CUT_SHORT.search(result.stderr)
        if "No space left on device" in result.stderr:
            cause = (f"the disk is full ({shutil.disk_usage(os.path.dirname(output)).free // 2**20} MB free "
                     f"in {os.path.dirname(os.path.dirname(output))})")
        elif UNREACHABLE.search(result.stderr):
            cause = ("Debian's archive cannot be reached (offline?): try again once it can, "
                     "or leave the guests out with `script/test -LE kernel`")
        elif cut_short:
            # apt's line for the file: "E: Failed to fetch URL  Cause".
            line = next((line for line in result.stderr.splitlines()
                         if line.startswith("E: Failed to fetch ") and cut_short.group(0) in line), "")
            url, _, why = line.removeprefix("E: Failed to fetch ").partition(" ")
            cause = (f"a download was cut short ({url.rsplit('/', 1)[-1]}: {why.strip()}); try again" if url
                     else f"a download was cut short ({cut_short.group(0)}); try again")
        elif result.returncode < 0:
            cause = f"mmdebstrap was killed by {signal.Signals(-result.returncode).name}"
        else:
            cause = ("see mmdebstrap's errors above; a file the archive lacks (404) may come with "
                     "its next update, or leave the guests out with `script/test -LE kernel`")
        raise FetchFailed(f"mmdebstrap cannot fetch {what}: {cause}")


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
    """Holds the cache's lock for the entry: the guests' tests run side by
    side, and two of them may want the same kernel or system."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    with open(path + ".lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# script/in-debian owns the cache's rule of what is unused and removed,
# for its systems and the guests' kernels and userlands alike.
IN_DEBIAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "script", "in-debian")

# In each entry of the cache, a directory: the record of what it holds, in
# Debian's control format. Debs: each package fetched, with the SHA-256 and
# size that Debian's signed Packages index gave it (and that the file had);
# Checksums-Sha256: each file of the entry, with its SHA-256 and size.
RECORD = "record"


def _record(entry_dir, fields, debs, names):
    """Writes the record of the entry being made in ENTRY_DIR."""
    record = deb822.Deb822(fields)
    record["Debs"] = "".join(f"\n {digest} {size} {name}" for digest, size, name in debs)
    record["Checksums-Sha256"] = "".join(
        f"\n {_sha256(os.path.join(entry_dir, name))} {os.path.getsize(os.path.join(entry_dir, name))} {name}"
        for name in names)
    with open(os.path.join(entry_dir, RECORD), "w", encoding="utf-8") as f:
        record.dump(f, text_mode=True)


def _recorded_files(entry):
    """The files of the entry by name, their SHA-256 and size as its record
    has them; ValueError when it cannot be read."""
    try:
        with open(os.path.join(entry, RECORD), encoding="utf-8") as f:
            record = deb822.Deb822(f)
        files = {}
        for line in record["Checksums-Sha256"].strip().splitlines():
            digest, size, name = line.split()
            files[name] = digest, int(size)
    except (OSError, UnicodeDecodeError, KeyError, ValueError) as error:
        raise ValueError(f"its record cannot be read ({error})") from None
    if not files or not record.get("Debs", "").strip():
        raise ValueError("its record names no file or no package")
    return files


def _damage(entry):
    """Why the cache entry cannot be used as it is, or None: each file that
    its record names must be there, of the size and SHA-256 recorded."""
    if not os.path.isdir(entry):
        return "it is no directory"
    try:
        files = _recorded_files(entry)
    except ValueError as error:
        return str(error)
    for name, (digest, size) in files.items():
        path = os.path.join(entry, name)
        if not os.path.isfile(path):
            return f"its {name} is missing"
        if os.path.getsize(path) != size:
            return f"its {name} has {os.path.getsize(path)} bytes, not the {size} recorded"
        if _sha256(path) != digest:
            return f"its {name} has another SHA-256 than the one recorded"
    return None


def _use(path):
    """Marks the cached kernel or userland as used now, and removes what no
    run has used for long (two checkouts, a release branch and main, may
    use different ones side by side, and each must keep its own)."""
    os.utime(path)
    subprocess.run([IN_DEBIAN, "--remove-unused"], check=True)


def _cached(entry, make):
    """The cache entry ENTRY, a directory, once it holds what its record
    says; made, or made anew when damaged (which is said), by
    MAKE(directory), in ENTRY.part, which is renamed to ENTRY last. What an
    interrupted making left there goes first; a hang-up, a termination or
    an interruption leaves nothing."""
    with _cache_lock(entry):
        if os.path.lexists(entry):
            damage = _damage(entry)
            if damage is None:
                _use(entry)
                return _recorded_files(entry)
            progress(f"guests: the cached {os.path.basename(entry)} is damaged: {damage}; fetching it anew")
            if os.path.isdir(entry) and not os.path.islink(entry):
                shutil.rmtree(entry)
            else:
                os.remove(entry)
        part = entry + ".part"
        shutil.rmtree(part, ignore_errors=True)
        try:
            with _hang_up_ends_with_cleanup():
                os.mkdir(part)
                make(part)
                os.rename(part, entry)
        finally:
            shutil.rmtree(part, ignore_errors=True)
        _use(entry)
        return _recorded_files(entry)


def _fetched_debs(archive):
    """The packages that mmdebstrap fetched, kept in its tarball ARCHIVE with
    the lists of the indexes that apt checked against the archive's
    signatures: (SHA-256, size, file name) of each, as its Packages index
    gives them, once the file has them too."""
    indexed, fetched = {}, []
    for member in archive.getmembers():
        if member.isfile() and member.name.startswith(APT_LISTS) and member.name.endswith("_Packages"):
            with io.TextIOWrapper(archive.extractfile(member), encoding="utf-8") as index:
                for package in deb822.Packages.iter_paragraphs(
                        index, fields=("Package", "Version", "Architecture", "SHA256", "Size"), use_apt_pkg=False):
                    # apt's name for the file, the epoch's colon quoted.
                    version = package["Version"].replace(":", "%3a")
                    name = f"{package['Package']}_{version}_{package['Architecture']}.deb"
                    indexed[name] = package["SHA256"], int(package["Size"])
        elif member.isfile() and member.name.startswith(APT_ARCHIVES) and member.name.endswith(".deb"):
            fetched.append(member)
    debs = []
    for member in fetched:
        name = os.path.basename(member.name)
        if name not in indexed:
            raise FetchFailed(f"mmdebstrap fetched {name}, which no Packages index that apt fetched names")
        digest = hashlib.file_digest(archive.extractfile(member), "sha256").hexdigest()
        if (digest, member.size) != indexed[name]:
            raise FetchFailed(f"mmdebstrap fetched {name} with SHA-256 {digest} and {member.size} bytes, "
                              f"not the {indexed[name][0]} and {indexed[name][1]} of Debian's signed index")
        debs.append((digest, member.size, name))
    if not debs:
        raise FetchFailed("mmdebstrap kept no package that it fetched, for the cache's record")
    return sorted(debs, key=lambda deb: deb[2])


def fetch_kernel(guest):
    """The kernel image of the guest's Debian kernel package (and its device
    tree, where the board needs one), from the cache or else fetched. The
    file names keep the kernel's release, which the package's names."""
    kernel_dir = os.path.join(CACHE_DIR, f"{guest.kernel_package}-" + _cache_name(
        guest.suite, guest.debian_architecture, guest.kernel_package, guest.device_tree))

    def make(directory):
        tarball = os.path.join(directory, "fetched.tar")
        # Neither the modules nor /usr/share are needed to boot.
        _extract(guest.suite, guest.debian_architecture, [guest.kernel_package], tarball,
                 excluded=("/lib/modules/*", "/usr/lib/modules/*", "/usr/share/*"),
                 included=("/usr/lib/modules/*/vmlinuz",))
        names = []
        with tarfile.open(tarball) as archive:
            debs = _fetched_debs(archive)
            for member in archive.getmembers():
                image = KERNEL_IMAGE.fullmatch(member.name)
                if image and member.isfile():
                    name = "vmlinuz-" + (image.group(1) or image.group(2))
                elif guest.device_tree and member.name.endswith("/" + guest.device_tree):
                    name = guest.device_tree
                else:
                    continue
                with open(os.path.join(directory, name), "wb") as f:
                    shutil.copyfileobj(archive.extractfile(member), f)
                names.append(name)
        images = [name for name in names if name.startswith("vmlinuz-")]
        if len(images) != 1:
            raise FetchFailed(f"{guest.kernel_package} for {guest.debian_architecture} holds "
                              f"{len(images)} kernel images, not one: {images}")
        if guest.device_tree and guest.device_tree not in names:
            raise FetchFailed(f"{guest.kernel_package} for {guest.debian_architecture} has no {guest.device_tree}")
        os.remove(tarball)
        shutil.rmtree(os.path.join(directory, "tmp"))
        _record(directory, {"Suite": guest.suite, "Architecture": guest.debian_architecture,
                            "Include": guest.kernel_package}, debs, names)

    files = _cached(kernel_dir, make)
    image, = (name for name in files if name.startswith("vmlinuz-"))
    options = ["-kernel", os.path.join(kernel_dir, image)]
    if guest.device_tree:
        options += ["-dtb", os.path.join(kernel_dir, guest.device_tree)]
    release = image.removeprefix("vmlinuz-")
    return Kernel(re.escape(release), tuple(options), release)


USERLAND = "userland.tar"


def fetch_userland(suite, architecture):
    """A tarball of the small Debian system of USERLAND_PACKAGES for the
    release and architecture, from the cache or else fetched. It is only
    unpacked: nothing of it is configured."""
    userland_dir = os.path.join(CACHE_DIR, "userland-" + _cache_name(
        suite, architecture, USERLAND_PACKAGES, USERLAND_EXCLUDED, USERLAND_INCLUDED, MERGED_USR_LINKS))

    def make(directory):
        fetched = os.path.join(directory, "fetched.tar")
        _extract(suite, architecture, USERLAND_PACKAGES, fetched, excluded=USERLAND_EXCLUDED,
                 included=USERLAND_INCLUDED)
        with tarfile.open(fetched) as archive:
            debs = _fetched_debs(archive)
            top = {name.removeprefix("./").split("/")[0] for name in archive.getnames()}
        links = os.path.join(directory, "links")
        os.mkdir(links)
        missing = [name for name in MERGED_USR_LINKS if name not in top]
        for name in missing:
            os.symlink(MERGED_USR_LINKS[name], os.path.join(links, name))
        # mmdebstrap leaves its exclusions in dpkg's configuration, which
        # the guest's dpkg must not keep: it installs packages whole. The
        # packages and apt's lists were kept for the record alone.
        _bsdtar(os.path.join(directory, USERLAND), "--exclude", "./etc/dpkg/dpkg.cfg.d/99mmdebstrap",
                "--exclude", APT_LISTS + "*", "--exclude", APT_ARCHIVES + "*.deb",
                "--exclude", "./var/cache/apt/*.bin", "@" + fetched, *(["-C", links, *missing] if missing else []))
        for scratch in (fetched, links, os.path.join(directory, "tmp")):
            (shutil.rmtree if os.path.isdir(scratch) else os.remove)(scratch)
        _record(directory, {"Suite": suite, "Architecture": architecture,
                            "Include": ",".join(USERLAND_PACKAGES)}, debs, [USERLAND])

    _cached(userland_dir, make)
    return os.path.join(userland_dir, USERLAND)


def _bsdtar(output, *arguments):
    """Writes the archive that bsdtar makes of the arguments to OUTPUT. This
    side writes the file, to tell why when it cannot: bsdtar says only
    "Write error"."""
    with subprocess.Popen(["bsdtar", "-c", "-f", "-", *arguments], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as bsdtar:
        try:
            with open(output, "wb") as f:
                shutil.copyfileobj(bsdtar.stdout, f, 1 << 20)
        except OSError as error:
            bsdtar.kill()
            free = shutil.disk_usage(os.path.dirname(os.path.abspath(output))).free
            raise GuestFailed(f"cannot write {output}: {error.strerror} ({free // 2**20} MB free there)") from None
        errors = bsdtar.stderr.read().decode(errors="replace").strip()
    if bsdtar.returncode != 0:
        raise GuestFailed(f"bsdtar cannot make {output}: "
                          f"{errors.splitlines()[-1] if errors else f'status {bsdtar.returncode}'}")


def make_initramfs(output, *sources):
    """Writes a cpio (newc) initramfs of the sources, in order, each a
    directory or a tarball, every entry owned by root. Not compressed: the
    emulated CPU would take longer to unpack it than qemu to load it."""
    arguments = ["--format", "newc", "--uid", "0", "--gid", "0"]
    for source in sources:
        arguments += ["-C", source, "."] if os.path.isdir(source) else ["@" + source]
    _bsdtar(output, *arguments)


# What a kernel prints when it panics. panic=-1 reboots at once, and
# -no-reboot ends qemu then, but Linux 2.6.32's reset of the versatilepb
# board is one that qemu does not emulate, so the host ends the boot
# itself, PANIC_GRACE seconds after the panic, for the rest of its message.
PANIC = b"Kernel panic - not syncing"


@dataclasses.dataclass(frozen=True)
class Boot:
    """What a boot of a guest gave: its console, and the number of boots."""
    console: str
    # None once the end line came; else how the boot failed, one line.
    failure: str
    boots: int = 1


def _die_with_parent():
    """In qemu, before it runs: killed when the process that started it
    ends, however that ends (ctest's time-out among them)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _oom_kills():
    """How many processes the kernel's OOM killer has killed since boot, or
    None where that cannot be read."""
    try:
        with open("/proc/vmstat", encoding="ascii") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("oom_kill "))
    except (OSError, StopIteration, ValueError):
        return None


def _why_killed(pid, kills_before):
    """What the kernel says of a SIGKILL of the process PID: whether its OOM
    killer killed it, from its log where that can be read (dmesg), else
    from its count of OOM kills."""
    try:
        log = subprocess.run(["dmesg"], capture_output=True, text=True, check=False)
    except OSError:
        log = None
    if log and log.returncode == 0:
        if re.search(rf"Killed process {pid}\b", log.stdout):
            return "out of memory: the kernel's log says its OOM killer killed it"
        return "not by the OOM killer, whose log does not name it"
    kills = _oom_kills()
    if kills is None or kills_before is None:
        return "the OOM killer is a likely cause (the kernel's log cannot be read here to tell)"
    if kills > kills_before:
        return (f"out of memory, most likely: the kernel's OOM killer killed {kills - kills_before} "
                "process(es) meanwhile, and its log, which would name them, cannot be read here")
    return "not by the OOM killer, which killed no process meanwhile"


def _how_qemu_ended(guest, qemu, status, kills_before, console):
    """One line: how qemu ended before the guest's end line."""
    name = os.path.basename(guest.qemu)
    if status < 0:
        number = -status
        how = f"{name} was killed by {signal.Signals(number).name}"
        if number == signal.SIGKILL:
            how += f" ({_why_killed(qemu.pid, kills_before)})"
        return how + " before the guest's end line"
    said = [line.strip() for line in console.splitlines() if line.startswith(name + ":")]
    return (f"{name} exited with status {status} before the guest's end line"
            + (f": {said[-1]}" if said else ""))


def _last_line(console):
    """The console's last line, for people: a step's report without its
    output."""
    lines = [line.strip() for line in console.splitlines() if line.strip()]
    return lines[-1].split(" output=")[0][:100] if lines else "nothing yet"


def _boot_once(guest, kernel, command, begin, end):
    """One boot: its console, and how it failed in one line, or None when
    the end line came."""
    started = time.monotonic()
    kills_before = _oom_kills()
    progress(f"guest {guest.name}: started: Linux {kernel.name} in "
             f"{guest.qemu} {' '.join(guest.machine)}")
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env={**os.environ, "QEMU_AUDIO_DRV": "none"},
                            preexec_fn=_die_with_parent)
    console = b""
    failure = None
    last_output = started
    longest_silence = 0
    panicked = None
    heartbeat = started + HEARTBEAT
    with selectors.DefaultSelector() as selector:
        selector.register(qemu.stdout, selectors.EVENT_READ)
        try:
            while end.encode() not in console:
                now = time.monotonic()
                limits = [(last_output + IDLE_LIMIT, "silence"), (started + BOOT_LIMIT, "ceiling")]
                if panicked is not None:
                    limits.append((panicked + PANIC_GRACE, "panic"))
                deadline, why = min(limits)
                if now >= deadline:
                    failure = why
                    break
                if now >= heartbeat:
                    at = _last_line(console.decode(errors="replace"))
                    progress(f"guest {guest.name}: {now - started:.0f} s, at: {at}")
                    heartbeat = now + HEARTBEAT
                if selector.select(timeout=min(deadline, heartbeat) - now):
                    chunk = os.read(qemu.stdout.fileno(), 65536)
                    if not chunk:
                        failure = "ended"
                        break
                    console += chunk
                    longest_silence = max(longest_silence, time.monotonic() - last_output)
                    last_output = time.monotonic()
                    if panicked is None and PANIC in console:
                        panicked = last_output
        finally:
            if failure != "ended":
                qemu.kill()
            status = qemu.wait()
            qemu.stdout.close()
    text = console.decode(errors="replace")
    seconds = time.monotonic() - started
    longest_silence = max(longest_silence, time.monotonic() - last_output)
    if PANIC in console:
        panic = next(line.strip() for line in text.splitlines() if PANIC.decode() in line)
        failure = f"the kernel panicked {'after' if begin in text else 'before'} /init began: {panic}"
    elif failure == "ended":
        failure = _how_qemu_ended(guest, qemu, status, kills_before, text)
    elif failure == "silence":
        failure = (f"the console was silent for {IDLE_LIMIT} s, {seconds:.0f} s into the boot, "
                   f"after: {_last_line(text)}")
    elif failure == "ceiling":
        failure = (f"the boot took longer than its ceiling of {BOOT_LIMIT} s; the console's last line: "
                   f"{_last_line(text)}")
    progress(f"guest {guest.name}: ended after {seconds:.0f} s, the console silent {longest_silence:.0f} s "
             f"at most: {failure or 'its end line came'}")
    return text, failure


def _other_kernel(guest, kernel, console, begin):
    """Why the begin line shows a kernel or CPU other than the guest's, or
    None."""
    line = re.search(rf"{re.escape(begin)} release=(\S+) machine=(\S+)", console)
    if not line:
        return None
    release, machine = line.groups()
    if re.fullmatch(kernel.release, release) and machine == guest.uname_machine:
        return None
    return (f"booted Linux {release} on {machine}, not the Linux {kernel.name} on {guest.uname_machine} "
            f"that {guest.name} names")


def boot(guest, kernel, initramfs, begin, end):
    """Boots the guest until its end line, and returns a Boot: the console,
    and why the boot failed, when the end line never came, a panic or qemu's
    end came first, or the kernel or CPU is not the guest's. An emulated
    board can hang before user space, so a guest whose /init never began is
    booted once more, unless its kernel panicked; once /init has begun,
    there is no second try."""
    command = [guest.qemu, *guest.machine, *COUNTED_CLOCK, *kernel.options, "-append", guest.command_line,
               "-initrd", initramfs, "-nic", "none", "-serial", "stdio", "-monitor", "none",
               "-display", "none", "-no-reboot"]
    boots = 1
    console, failure = _boot_once(guest, kernel, command, begin, end)
    if failure and begin not in console and PANIC.decode() not in console:
        progress(f"guest {guest.name}: /init never began ({failure}); booting once more")
        boots = 2
        console, failure = _boot_once(guest, kernel, command, begin, end)
        if failure and begin not in console:
            failure = f"/init never began, in two boots: {failure}"
    return Boot(console, _other_kernel(guest, kernel, console, begin) or failure, boots)


if __name__ == "__main__":
    # The guests' names, one a line, for the build.
    print("\n".join(GUESTS))
