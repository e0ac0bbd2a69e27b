"""The platform range: Linux 2.6.32 system calls, ARMv5TE to ARMv7 CPUs,
soft-float, checked under qemu-user so that a toolchain or libc update that
breaks the range fails here."""

import os
import re
import subprocess
import unittest

import harness
from harness import BANNER, EMULATOR, EXECUTABLE, run

# perf_event_open, the last call of Linux 2.6.32's ARM EABI table;
# recvmmsg (365) came with 2.6.33.
LAST_CALL_OF_LINUX_2_6_32 = 364

STRACE_SETTINGS = {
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


def system_call_numbers(header):
    """Name to number, from the kernel's asm/unistd-eabi.h."""
    pattern = re.compile(r"#define __NR_(\w+)\s+\(__NR_SYSCALL_BASE\s*\+\s*(\d+)\)")
    with open(header, encoding="ascii") as f:
        return {name: int(number) for name, number in pattern.findall(f.read())}


def parse_strace(log):
    """The names of the calls in a qemu-user -strace log, and every line
    that is not one of them (unknown calls among them)."""
    names, other_lines = [], []
    for line in log.decode().splitlines():
        match = re.fullmatch(r"\d+ ([a-z_0-9]+)\(.*", line)
        if match:
            names.append(match.group(1))
        elif line:
            other_lines.append(line)
    return names, other_lines


@unittest.skipUnless(EMULATOR, "needs qemu-user")
class SystemCallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.numbers = system_call_numbers(os.environ["ARM_UNISTD_EABI_H"])

    def test_header_is_the_expected_table(self):
        self.assertEqual(self.numbers["perf_event_open"], LAST_CALL_OF_LINUX_2_6_32)
        self.assertEqual(self.numbers["recvmmsg"], LAST_CALL_OF_LINUX_2_6_32 + 1)

    def test_every_call_exists_in_linux_2_6_32(self):
        for name, setting in STRACE_SETTINGS.items():
            with self.subTest(name):
                _, log, _, _ = run(**setting, emulator_options=["-strace", "-d", "unimp"])
                calls, other_lines = parse_strace(log)
                self.assertIn("exit_group", calls)
                problems = list(other_lines)  # unknown calls among them
                for call in calls:
                    number = self.numbers.get(call)
                    if number is None:
                        problems.append(f"{call}: not in the kernel's table")
                    elif number > LAST_CALL_OF_LINUX_2_6_32:
                        problems.append(f"{call} ({number}): newer than Linux 2.6.32")
                self.assertEqual(problems, [])

    def test_runs_when_told_the_kernel_is_2_6_32(self):
        out, err, status, _ = run(emulator_options=["-r", "2.6.32"])
        self.assertEqual((out, err, status), (BANNER, b"", 0))


@unittest.skipUnless(EMULATOR, "needs qemu-user")
class CpuTest(unittest.TestCase):
    def test_runs_on_each_cpu(self):
        for cpu, architecture in CPUS.items():
            with self.subTest(cpu=cpu, architecture=architecture):
                out, err, status, _ = run(emulator_options=["-cpu", cpu])
                self.assertEqual((out, err, status), (BANNER, b"", 0))


class ElfAttributesTest(unittest.TestCase):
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
