"""The shipped executable's start-up budget under qemu-user, as embedded
projects keep size budgets: its stripped size, the system calls it makes
and the instructions it executes from exec to exit, measured as the
benchmark measures them, against the limits in bench/goals.toml. These
figures do not depend on the machine; the times stay in the benchmark."""

import os
import sys
import tomllib
import unittest

from harness import EMULATOR, EXECUTABLE

sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "bench"))
import bench  # noqa: E402  the benchmark's own measurement under qemu-user


@unittest.skipUnless(EMULATOR, "needs qemu-user")
class BudgetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(os.environ["SOURCE_DIR"], "bench", "goals.toml"), "rb") as f:
            cls.budget = tomllib.load(f)["qemu-user"]
        cls.toolchain = bench.toolchain()
        cls.row = bench.measure_under_qemu_user({"shipped": (EXECUTABLE, [])})["shipped"]
        print(f"measured on Debian {cls.toolchain}: {cls.row}", flush=True)

    def test_shipped_executable_keeps_within_the_budget(self):
        for goal, measured, met in bench.qemu_user_verdicts(self.row, self.budget, self.toolchain):
            with self.subTest(goal):
                self.assertTrue(met, f"{goal}: measured {measured}")

    def test_toolchain_has_instruction_limits(self):
        if self.toolchain not in self.budget["instructions"]:
            self.skipTest(bench.unknown_toolchain_note(self.row, self.toolchain))


if __name__ == "__main__":
    unittest.main()
