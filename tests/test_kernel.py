"""The program as it ships, under real ARM Linux kernels in qemu: the kernel
loads the executable, sets up its process, serves its system calls and
ends it. The guest's /init, the suite's own driver, runs every case of its
table and reports it on the console; this side boots the guest once, reads
the report and checks each case.

On Linux 2.6.32 the guest holds the Debian package's payload as it ships.
The other guests boot a small Debian system of their own release and
architecture with the release in it, install the package for that
architecture there as root with the README's own commands, run the table on
the installed program, install it again, purge it and install it with apt,
run the tarball's executable, and run the container image with crun and,
as the README says, with podman. On the CPU that runs no 32-bit code the
README's check must say so, and the package must refuse to install, as an
upgrade too, and with French messages.

Each guest is one that guests/guests.py names, booted in qemu-system-arm
or qemu-system-aarch64; its test asserts the kernel release and the
machine that uname reports (a boot of another kernel or CPU fails, saying
which). The /init is tests/guest_init.cpp; the Debian guests run the
README's Install blocks as they stand through tests/guest_install.sh,
check the signature of SHA256SUMS with the verifier of their Debian
release, and show their kernel's soft-lockup detector off. In one guest
of each kind (apt_repository in guests/guests.py) the signed release's
apt repository is added as the README says, installed from, upgraded to
the later release, removed, refused when its index changed or when it is
signed with another key, and installed from with either of the maker's
old and new keys alone in Signed-By. On the CPU that runs no 32-bit code,
the French messages (the C library's own among them) show that the
preinst reads setarch in the C locale. In every guest that runs 32-bit
code, the program's start-up is counted beside the floor's in 1,000
runs of each, in instructions as the benchmark counts them (every
guest's clock counts them), and held to its budget in bench/goals.toml, which
belongs to the toolchain that built it (for one without a budget, that
check is skipped, saying what it measured); a start-up dearer by 2 %
fails. With OLD_KERNEL_IMAGE or
OLD_KERNEL_SHA256 set wrong, the 2.6.32 guest's test fails before
booting (the kernel_image_*_fails tests): an image named but not there,
one of another SHA-256, one named with an empty SHA-256.

Usage: test_kernel.py GUEST [unittest options], GUEST a name in guests.py.
"""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import guests
import harness
from harness import (BANNER, CHECKSUMMED_FILES, DEB_FILES, DEB_PAYLOAD, FILES, RELEASE_DIR, UNREAD_INPUT,
                     VERSION)

# The start-up budget, and how the count of many runs is read: the
# benchmark's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
import bench  # noqa: E402

BEGIN = "helloworld-guest: begin"
END = "helloworld-guest: end"

WRITTEN = {"status": "exit:0", "stdout": BANNER.hex(), "stderr": "-"}
LOST = {"status": "exit:1", "stderr": "-"}
EXPECTED_CASES = {
    "no-arguments": WRITTEN,
    "many-and-empty-arguments": WRITTEN,
    "empty-environment": WRITTEN,
    "stdin-closed": WRITTEN,
    "stdin-pipe-with-data": {**WRITTEN, "unread": UNREAD_INPUT.hex()},
    "stdout-closed": LOST,
    "stdout-full": LOST,
    "stdout-pipe-without-reader": {"status": f"signal:{signal.SIGPIPE.value}", "stderr": "-"},
}

# The first line of each code block of the README that the Debian guests
# run, and the block's file in the guest's /readme.
README_BLOCKS = {
    "# check the download": "check.sh",
    "# on Debian arm64: does the CPU run 32-bit ARM code?": "arm64-check.sh",
    "# on Debian armel, as root": "armel.sh",
    "# on Debian armhf, as root": "armhf.sh",
    "# on Debian arm64, as root": "arm64.sh",
    "# or with apt on armel, as root": "apt-armel.sh",
    "# or with apt on armhf, and on arm64 once armhf is added, as root": "apt-armhf.sh",
    "# to remove it, as root": "purge.sh",
    "# on any other Linux on 32-bit ARM": "tarball.sh",
    "# with podman, on Debian armel or armhf": "podman.sh",
    "# with podman, on Debian arm64, naming the platform": "podman-arm64.sh",
}


# The README's blocks that use the apt repository, for the guests that do.
REPOSITORY_BLOCKS = {
    "# add the repository, as root, in the directory that holds the key": "repo-add.sh",
    "# install it from the repository, as root": "repo-install.sh",
    "# upgrade it to the maker's later release, as root": "repo-upgrade.sh",
    "# remove it and the repository, as root": "repo-remove.sh",
}

# The address of the apt repository in the README, and where the guest
# serves it.
README_REPOSITORY, GUEST_REPOSITORY = "https://example.org/helloworld/apt", "file:/repo"


# The block that checks the signature of SHA256SUMS with the verifier that
# each Debian release has, by the guest's suite; the guest's
# /readme/signature.sh.
SIGNATURE_BLOCKS = {"bookworm": "# check the signature of SHA256SUMS, on Debian 12"}
LATER_SIGNATURE_BLOCK = "# check the signature of SHA256SUMS, on Debian 13"


def readme_install_blocks(guest):
    """The README's Install and container blocks, and apt's where the guest
    uses the repository, by their file name in README_BLOCKS,
    REPOSITORY_BLOCKS and signature.sh, the repository at the guest's
    address."""
    blocks = harness.readme_blocks()
    missing = [line for line in [*README_BLOCKS, *REPOSITORY_BLOCKS, *SIGNATURE_BLOCKS.values(),
                                 LATER_SIGNATURE_BLOCK] if line not in blocks]
    if missing:
        raise AssertionError(f"README lacks the blocks that begin {missing}")
    if README_REPOSITORY not in blocks["# add the repository, as root, in the directory that holds the key"]:
        raise AssertionError(f"README's repository is not at {README_REPOSITORY}")
    chosen = {**README_BLOCKS, **(REPOSITORY_BLOCKS if guest.apt_repository else {}),
              SIGNATURE_BLOCKS.get(guest.suite, LATER_SIGNATURE_BLOCK): "signature.sh"}
    return {name: blocks[line].replace(README_REPOSITORY, GUEST_REPOSITORY) for line, name in chosen.items()}


# The image's variant that a container engine of each Debian architecture
# takes: arm64 has none of its own and names linux/arm/v7.
IMAGE_VARIANTS = {"armel": "v5", "armhf": "v7", "arm64": "v7"}


def container_bundle(variant, work_dir):
    """The release's image for the variant as a runtime bundle, made as a
    container engine makes it: skopeo picks the variant, umoci unpacks it.
    In the guest there is no terminal, and root runs it: a normal user's
    bundle (umoci's rootless one) loses its user namespace."""
    image, bundle = os.path.join(work_dir, "image"), os.path.join(work_dir, "bundle")
    shutil.rmtree(image, ignore_errors=True)
    shutil.rmtree(bundle, ignore_errors=True)
    reference = f"oci-archive:{os.path.join(RELEASE_DIR, FILES['image'])}:{VERSION}"
    subprocess.run(["skopeo", "copy", "--quiet", "--override-arch", "arm", "--override-variant", variant,
                    reference, f"oci:{image}:{VERSION}"], check=True)
    subprocess.run(["umoci", "unpack", *([] if os.geteuid() == 0 else ["--rootless"]),
                    "--image", f"{image}:{VERSION}", bundle], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(bundle, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    config["process"]["terminal"] = False
    linux = config["linux"]
    linux["namespaces"] = [n for n in linux["namespaces"] if n["type"] != "user"]
    linux.pop("uidMappings", None)
    linux.pop("gidMappings", None)
    with open(os.path.join(bundle, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    return bundle


def initramfs(guest, work_dir):
    """The guest's initramfs: the driver as /init and, on Linux 2.6.32, the
    Debian package's payload; elsewhere a Debian system of the guest's
    architecture with the release, the README's blocks and the image's
    bundle in it. On a CPU that runs no 32-bit code, the install script is
    /init."""
    tree = os.path.join(work_dir, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    if guest.runs_32_bit_code:  # where the benchmark's guests have it too
        os.makedirs(os.path.join(tree, "bench"))
        shutil.copy(os.environ["FLOOR"], os.path.join(tree, "bench", "floor"))
    if not guest.debian_architecture:
        shutil.copy(os.environ["GUEST_INIT"], os.path.join(tree, "init"))
        sources = [DEB_PAYLOAD, tree]
    else:
        if guest.runs_32_bit_code:
            shutil.copy(os.environ["GUEST_INIT"], os.path.join(tree, "init"))
            shutil.copy(os.environ["GUEST_INSTALL"], os.path.join(tree, "guest-install"))
            shutil.copytree(container_bundle(IMAGE_VARIANTS[guest.debian_architecture], work_dir),
                            os.path.join(tree, "bundle"), symlinks=True)
        else:
            shutil.copy(os.environ["GUEST_INSTALL"], os.path.join(tree, "init"))
            os.chmod(os.path.join(tree, "init"), 0o755)
        with open(os.path.join(tree, "host-time"), "w", encoding="ascii") as f:
            f.write(f"{int(time.time())}\n")
        os.makedirs(os.path.join(tree, "readme"))
        for name, block in readme_install_blocks(guest).items():
            with open(os.path.join(tree, "readme", name), "w", encoding="utf-8") as f:
                f.write(block)
        # The release as its maker signed it, the later one, and the
        # release signed with another key.
        shutil.copytree(harness.SIGNED_RELEASE_DIR, os.path.join(tree, "release"))
        if os.path.isdir(harness.SIGNED_LATER_DIR):
            shutil.copytree(harness.SIGNED_LATER_DIR, os.path.join(tree, "later"))
        shutil.copytree(harness.OTHER_KEY_RELEASE_DIR, os.path.join(tree, "other-key"))
        # The release signed with the maker's old and new keys, and a
        # keyring of each key alone, for Signed-By.
        shutil.copytree(harness.TWO_KEYS_RELEASE_DIR, os.path.join(tree, "two-keys"))
        for name, key in (("old", harness.SIGNING_KEY), ("new", harness.NEW_KEY)):
            os.makedirs(os.path.join(tree, "two-keys", name))
            harness.public_keyring(os.path.join(tree, "two-keys", name, harness.SIGNED_FILES["keyring"]), key)
        sources = [guests.fetch_userland(guest.suite, guest.debian_architecture), tree]
    output = os.path.join(work_dir, "initramfs.cpio")
    guests.make_initramfs(output, *sources)
    return output


def parse(console):
    """The guest's uname fields, each case's report as a dictionary, each
    install step's exit status and output, and the instructions of each
    counted run of the shipped executable and of the floor."""
    system, cases, steps, costs = {}, {}, {}, {}
    for line in console.splitlines():
        begin = re.search(rf"{BEGIN} (.*)", line)
        case = re.search(r"helloworld-guest: case (\S+) (.*)", line)
        step = re.search(r"helloworld-guest: step (\S+) status=(\d+) output=(\S*)", line)
        cost = re.search(r"helloworld-guest: cost (\S+) ([-\d ]+)$", line)
        if cost:
            costs[cost.group(1)] = [int(count) for count in cost.group(2).split()]
        elif begin:
            system = dict(field.split("=", 1) for field in begin.group(1).split())
        elif case:
            cases[case.group(1)] = dict(field.split("=", 1) for field in case.group(2).split())
        elif step:
            steps[step.group(1)] = int(step.group(2)), base64.b64decode(step.group(3)).decode(errors="replace")
    return system, cases, steps, costs


class GuestTest(unittest.TestCase):
    """One boot of the guest, its console read and parsed for all tests."""
    guest = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.kernel = guests.kernel(cls.guest, os.environ.get("OLD_KERNEL_IMAGE"),
                                       os.environ.get("OLD_KERNEL_SHA256"))
        except guests.GuestUnavailable as reason:
            raise unittest.SkipTest(str(reason)) from None
        except guests.GuestFailed as failure:
            raise AssertionError(f"{cls.guest.name}: {failure}") from None
        work_dir = os.path.join(os.environ["WORK_DIR"], cls.guest.name)
        shutil.rmtree(work_dir, ignore_errors=True)
        os.makedirs(work_dir)
        try:
            boot = guests.boot(cls.guest, cls.kernel, initramfs(cls.guest, work_dir), BEGIN, END)
        except guests.GuestFailed as failure:
            raise AssertionError(f"{cls.guest.name}: {failure}") from None
        except OSError as error:  # a full disk, most likely
            raise AssertionError(f"{cls.guest.name}: cannot make its initramfs in {work_dir}: "
                                 f"{error.strerror or error}") from None
        except subprocess.CalledProcessError as error:
            raise AssertionError(f"{cls.guest.name}: cannot make its initramfs: {error.cmd[0]} exited "
                                 f"with status {error.returncode}") from None
        finally:
            # Its initramfs and what it was made of: hundreds of MB a guest.
            shutil.rmtree(work_dir, ignore_errors=True)
        cls.console = boot.console
        # A boot that failed is one failure, its cause in one line first.
        if boot.failure:
            raise AssertionError(f"{cls.guest.name}: {boot.failure}\nconsole:\n{boot.console}")
        cls.system, cls.cases, cls.steps, cls.costs = parse(cls.console)
        print(f"{cls.guest.name}: Linux {cls.system.get('release')} on {cls.system.get('machine')}",
              flush=True)

    def assert_step(self, name, status=0, output=None, contains=None):
        self.assertIn(name, self.steps, f"console:\n{self.console}")
        got_status, got_output = self.steps[name]
        self.assertEqual(got_status, status, f"{name}: {got_output}")
        if output is not None:
            self.assertEqual(got_output, output)
        if contains is not None:
            self.assertIn(contains, got_output)

    def test_driver_ran_to_its_end(self):
        self.assertIn(END, self.console, f"console:\n{self.console}")

    def test_boots_the_kernel_and_cpu_it_names(self):
        self.assertRegex(self.system.get("release", ""), f"^{self.kernel.release}$")
        self.assertEqual(self.system.get("machine"), self.guest.uname_machine)


class KernelTest(GuestTest):
    """The executable as it ships, in every case of the driver's table."""

    def test_every_case_behaves_as_under_any_kernel(self):
        self.assertEqual(sorted(self.cases), sorted(EXPECTED_CASES), f"console:\n{self.console}")
        for name, expected in EXPECTED_CASES.items():
            with self.subTest(name):
                self.assertEqual(self.cases.get(name), expected)

    def test_start_up_within_its_counted_budget(self):
        # The guest's clock counts instructions: the shipped executable's
        # from spawn to the end of wait4, beside the floor's, as the
        # benchmark counts them, within the budget of bench/goals.toml.
        self.assertEqual(sorted(self.costs), ["floor", "shipped"], f"console:\n{self.console}")
        for name, counts in self.costs.items():
            self.assertNotIn(-1, counts, f"a run of {name} did not exit with status 0")
        shipped, floor = (bench.typical_instructions(self.costs[name]) for name in ("shipped", "floor"))
        budget = bench.floor_ratio_budget(bench.load_goals(), os.environ["TOOLCHAIN"], self.guest.name)
        if budget is None:
            self.skipTest(f"bench/goals.toml has no multiple of the floor for the toolchain of Debian "
                          f"'{os.environ['TOOLCHAIN']}': measured {shipped / floor:.3f} times the floor")
        print(f"{self.guest.name}: the shipped executable {shipped:,.0f} instructions, the floor {floor:,.0f}: "
              f"{shipped / floor:.3f} times, at most {budget:.3f}", flush=True)
        self.assertLessEqual(shipped / floor, budget,
                             f"the start-up took {shipped:,.0f} instructions, {shipped / floor:.3f} times the "
                             f"floor's {floor:,.0f}: over the budget of {budget:.3f} times")


class DebianTest(GuestTest):
    """A Debian system of the guest's architecture, as a user has it."""

    def test_is_a_debian_system_of_its_architecture(self):
        self.assert_step("architecture", output=self.guest.debian_architecture + "\n")

    def test_the_kernel_takes_no_stall_of_the_emulated_cpu_for_a_lockup(self):
        self.assert_step("soft-lockup-detector", output="0\n")

    def test_checksums_match_as_the_readme_checks_them(self):
        self.assert_step("check")
        self.assertEqual(self.steps["check"][1].splitlines(),
                         [f"{name}: OK" for name in CHECKSUMMED_FILES])


class Arm64Checks:
    """What only an arm64 guest shows, beside its Debian test."""

    def test_arm64_refuses_the_armhf_package_until_armhf_is_added(self):
        self.assert_step("refused", status=1, contains="package architecture (armhf) does not match system (arm64)")


class DebianInstallTest(DebianTest, KernelTest):
    """The release installed, used and removed with the README's commands."""

    @property
    def package_architecture(self):
        """The architecture of the package the guest takes: its own, or armhf
        on arm64."""
        return "armel" if self.guest.debian_architecture == "armel" else "armhf"

    def test_installs_with_the_readme_commands_as_the_package_holds_it(self):
        self.assert_step("install")
        self.assert_step("status", output=f"install ok installed {VERSION} {self.package_architecture}\n")
        self.assert_step("files")
        self.assertEqual(sorted(self.steps["files"][1].splitlines()),
                         sorted(path[1:].rstrip("/") or "/." for _, path in DEB_FILES))

    def test_installs_again(self):
        self.assert_step("reinstall")

    def test_purge_leaves_nothing_behind(self):
        self.assert_step("install")
        self.assert_step("purge")
        self.assert_step("forgotten", status=1, output="dpkg-query: no packages found matching helloworld\n")
        self.assert_step("left-behind", output="")

    def test_apt_installs_it_too(self):
        self.assert_step("apt")
        self.assertRegex(self.steps["apt"][1],
                         rf"\nSetting up helloworld(:{self.package_architecture})? \({re.escape(VERSION)}\)")
        self.assert_step("apt-installed", output=BANNER.decode())

    def test_tarball_runs_as_the_readme_says(self):
        self.assert_step("tarball", output=BANNER.decode())

    def test_the_signature_of_the_checksums_is_good_and_bad_for_a_change_as_the_readme_checks_it(self):
        self.assert_step("signature")
        self.assertNotEqual(self.steps["signature-changed"][0], 0, self.steps["signature-changed"][1])

    def test_the_image_runs_in_a_container_as_the_program_does(self):
        self.assert_step("container", output=BANNER.decode())
        self.assert_step("container-stdout-full", status=1, output="")

    def test_podman_runs_the_image_as_the_readme_says(self):
        self.assert_step("podman")
        output = self.steps["podman"][1]
        self.assertTrue(output.endswith(BANNER.decode()), output)


class AptRepositoryChecks:
    """The release's signed apt repository, used as the README says, beside
    a Debian guest's install test."""

    def test_apt_installs_it_from_the_signed_repository_as_the_readme_says(self):
        self.assert_step("repo-add")
        # Neither Debian 12's apt (W:, E:) nor 13's (Warning:, Error:) warns.
        self.assertNotRegex(self.steps["repo-add"][1], r"(?m)^(W|E|Warning|Error): ")
        self.assert_step("repo-install")
        self.assert_step("repo-installed", output=f"{VERSION}\n{BANNER.decode()}")

    def test_apt_upgrades_it_to_the_later_release(self):
        harness.later_release_or_skip(self)
        self.assert_step("repo-upgrade")
        self.assert_step("repo-upgraded", output=f"{harness.LATER_VERSION}\n{BANNER.decode()}")

    def test_apt_removes_it(self):
        self.assert_step("repo-remove")
        self.assertNotEqual(self.steps["repo-removed"][1][:2], "ii")

    def test_apt_refuses_a_changed_repository_and_one_signed_with_another_key(self):
        self.assert_step("repo-changed", status=100, contains="Hash Sum mismatch")
        # Naming the key that apt lacks: by its ID, which ends its
        # fingerprint (Debian 12), or by the fingerprint (13).
        self.assert_step("repo-other-key", status=100, contains="is not signed")
        other_key = harness.key_fingerprint(os.path.join(harness.OTHER_KEY_RELEASE_DIR,
                                                         harness.SIGNED_FILES["keyring"]))
        self.assertIn(other_key[-16:], self.steps["repo-other-key"][1])

    def test_apt_installs_a_release_signed_by_two_keys_with_either_key_alone_in_signed_by(self):
        for key in ("old", "new"):
            with self.subTest(key):
                self.assert_step(f"repo-{key}-key-add")
                self.assertNotRegex(self.steps[f"repo-{key}-key-add"][1], r"(?m)^(W|E|Warning|Error): ")
                self.assert_step(f"repo-{key}-key-install")
                self.assert_step(f"repo-{key}-key-installed", output=f"{VERSION}\n{BANNER.decode()}")
                self.assert_step(f"repo-{key}-key-remove")


class Arm64InstallTest(Arm64Checks, DebianInstallTest):
    """An arm64 system whose CPU runs 32-bit code, as the README's check
    says: the armhf package once armhf is added."""

    def test_arm64_cpu_runs_32_bit_code_as_the_readme_checks_it(self):
        self.assert_step("runs-32-bit-code", output="yes\n")


class NoAArch32Test(Arm64Checks, DebianTest):
    """An arm64 CPU that runs no 32-bit code: the README's check says so
    before anything is installed, and the package refuses to install, with
    dpkg and with apt, in one line, leaving nothing behind: over an older
    version too, and whatever the language of the messages."""

    REFUSAL = ("helloworld: not installed: this CPU runs no 32-bit ARM code, and helloworld is a 32-bit ARM "
               'program; install it where "setarch linux32 true" succeeds')

    def test_the_readme_check_says_the_cpu_runs_no_32_bit_code(self):
        self.assert_step("runs-32-bit-code", status=1,
                         output="setarch: failed to set personality to linux32: Invalid argument\n")

    def test_dpkg_and_apt_refuse_to_install_it_saying_why(self):
        self.assert_step("install", status=1, contains=self.REFUSAL)
        self.assert_step("apt", status=100, contains=self.REFUSAL)

    def test_dpkg_and_apt_refuse_it_in_a_locale_whose_messages_are_translated(self):
        # The locale is in force: the C library's own words are French.
        self.assert_step("translated-check", status=1, contains="linux32: Argument invalide")
        self.assert_step("translated-install", status=1, contains=self.REFUSAL)
        self.assert_step("translated-apt", status=100, contains=self.REFUSAL)

    def test_dpkg_and_apt_refuse_an_upgrade_too_leaving_the_older_version(self):
        self.assert_step("older")
        self.assert_step("upgrade", status=1, contains=self.REFUSAL)
        self.assert_step("apt-upgrade", status=100, contains=self.REFUSAL)
        self.assert_step("upgrade-status", output="ii 0.1\n")

    def test_the_refused_package_leaves_nothing_behind(self):
        self.assertNotEqual(self.steps.get("status", (0, "ii"))[1][:2], "ii")
        self.assert_step("left-behind", output="")


def test_class(guest):
    """The test of the guest: its kind's, with the apt repository's checks
    where it uses the repository."""
    if not guest.debian_architecture:
        return KernelTest
    if not guest.runs_32_bit_code:
        return NoAArch32Test
    kind = Arm64InstallTest if guest.debian_architecture == "arm64" else DebianInstallTest
    if not guest.apt_repository:
        return kind
    name = f"AptRepository{kind.__name__}"
    globals()[name] = type(name, (AptRepositoryChecks, kind), {})
    return globals()[name]


if __name__ == "__main__":
    guest = guests.GUESTS[sys.argv.pop(1)]
    GuestTest.guest = guest
    harness.main(defaultTest=test_class(guest).__name__)
