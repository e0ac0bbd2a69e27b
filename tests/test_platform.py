"""The platform range: Linux 2.6.32 system calls, ARMv5TE to ARMv7 CPUs,
soft-float, checked under qemu-user so that a toolchain or libc update that
breaks the range fails here. The system calls are those that the kernel
serves: r7 at each svc instruction that runs, ARM's private calls among
them, which qemu's -strace leaves out. (That the program runs on 2.6.32
itself is the kernel_versatilepb guest's test.)"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import BANNER, EMULATOR, EXECUTABLE, SOURCE_DIR, run

sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import bench  # noqa: E402

# perf_event_open, the last call of Linux 2.6.32's ARM EABI table;
# recvmmsg (365) came with 2.6.33. Of ARM's private calls, 2.6.32 has
# breakpoint, cacheflush, usr26, usr32 and set_tls; get_tls came with 4.15.
LAST_CALL_OF_LINUX_2_6_32 = 364
LAST_ARM_PRIVATE_CALL_OF_LINUX_2_6_32 = bench.ARM_PRIVATE_BASE + 5

SETTINGS = {
    "normal": {},
    "standard output closed": {"stdout": "closed"},
    "standard output full": {"stdout": "full"},
    "standard input closed": {"stdin": "closed"},
}

CPUS = {
    "arm926": "ARMv5TE",
    "arm1136": "ARMv6",
    "cortex-a8": "ARMv7-A",
    "cortex-a15": "ARMv7-A",
    "max": "newest",
}

ARCHITECTURES_UP_TO_V5TE = {"Pre-v4", "v4", "v4T", "v5T", "v5TE"}


def newer_than_linux_2_6_32(number):
    if number >= bench.ARM_PRIVATE_BASE:
        return number > LAST_ARM_PRIVATE_CALL_OF_LINUX_2_6_32
    return number > LAST_CALL_OF_LINUX_2_6_32


class SystemCallTest(unittest.TestCase):
    """Every system call that the kernel serves, read as r7 at each svc
    that runs from qemu-arm's log of every instruction and its registers,
    in the normal case and with standard output closed or full and
    standard input closed: one of Linux 2.6.32's, numbered at most 364 in
    the cross toolchain's asm/unistd-eabi.h, or one of ARM's private calls
    up to set_tls (asm/unistd.h)."""

    @classmethod
    def setUpClass(cls):
        if not EMULATOR:
            raise unittest.SkipTest("needs qemu-user, which counts the calls")
        cls.names = bench.system_call_names(bench.UNISTD_DIR)
        cls.single_step = bench.qemu_one_instruction_per_block(EMULATOR[0])

    def test_every_call_exists_in_linux_2_6_32(self):
        for name, setting in SETTINGS.items():
            with self.subTest(name), tempfile.NamedTemporaryFile() as log:
                run(**setting, emulator_options=[self.single_step, "-d", bench.INSTRUCTION_LOG, "-D", log.name])
                calls = bench.traced_system_calls(log.read().decode())
                self.assertIn("exit_group", [self.names.get(number) for number in calls])
                problems = [f"{number:#x}: not in the kernel's table" for number in calls
                            if number not in self.names]
                problems += [f"{self.names[number]} ({number:#x}): newer than Linux 2.6.32" for number in calls
                             if number in self.names and newer_than_linux_2_6_32(number)]
                self.assertEqual(problems, [])


class CpuTest(unittest.TestCase):
    """The banner under qemu-arm -cpu arm926, arm1136, cortex-a8,
    cortex-a15 and max: ARMv5TE to the newest."""

    @classmethod
    def setUpClass(cls):
        if not EMULATOR:
            raise unittest.SkipTest("needs qemu-user, which emulates each CPU")

    def test_runs_on_each_cpu(self):
        for cpu, architecture in CPUS.items():
            with self.subTest(cpu=cpu, architecture=architecture):
                out, err, status, _ = run(emulator_options=["-cpu", cpu])
                self.assertEqual((out, err, status), (BANNER, b"", 0))


class ElfAttributesTest(unittest.TestCase):
    """The ELF attributes as readelf -A shows them: no architecture newer
    than ARMv5TE, no VFP."""

    @classmethod
    def setUpClass(cls):
        result = subprocess.run([os.environ["READELF"], "-A", EXECUTABLE],
                                capture_output=True, text=True, check=True)
        cls.attributes = dict(re.findall(r"^\s*(Tag_\w+): (.*)$", result.stdout, re.M))

    def test_requires_no_architecture_newer_than_armv5te(self):
        self.assertIn(self.attributes.get("Tag_CPU_arch"), ARCHITECTURES_UP_TO_V5TE)
        self.assertNotIn("Tag_CPU_arch_profile", self.attributes)

    def test_uses_the_soft_float_abi(self):
        for tag in ("Tag_ABI_VFP_args", "Tag_FP_arch", "Tag_Advanced_SIMD_arch"):
            self.assertNotIn(tag, self.attributes)


if __name__ == "__main__":
    harness.main()
