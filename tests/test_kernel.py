"""The program as it ships, under a real ARM Linux kernel in qemu-system-arm:
the kernel loads the executable, sets up its process, serves its system
calls and ends it. The guest's /init, the suite's own driver, runs every
case and reports it on the console; this side boots the guest once, reads
the report and checks each case.

Usage: test_kernel.py GUEST [unittest options], GUEST versatilepb (Linux
2.6.32 from OLD_KERNEL_IMAGE, pinned by OLD_KERNEL_SHA256) or raspi0 (Linux
6.1, fetched once into KERNEL_CACHE_DIR); see guests.py.
"""

import os
import re
import signal
import sys
import unittest

import guests
from harness import BANNER, UNREAD_INPUT

QEMU = os.environ["QEMU_SYSTEM_ARM"]
INITRAMFS = os.environ["INITRAMFS"]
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
        try:
            options = guests.machine_options(cls.guest, os.environ.get("OLD_KERNEL_IMAGE"),
                                             os.environ["OLD_KERNEL_SHA256"], os.environ["KERNEL_CACHE_DIR"])
        except guests.GuestUnavailable as reason:
            raise unittest.SkipTest(str(reason)) from None
        cls.console = guests.boot(QEMU, options, INITRAMFS, BEGIN, END)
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
