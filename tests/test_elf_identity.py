"""The executable is what ships: a static ELF32 little-endian ARM EABI5
soft-float executable with no RELRO segment, read from its own headers."""

import struct
import unittest

import harness
from harness import EXECUTABLE

ELFCLASS32 = 1
ELFDATA2LSB = 1
ELFOSABI_SYSV = 0
ET_EXEC = 2
EM_ARM = 40
EF_ARM_EABIMASK = 0xFF000000
EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_ABI_FLOAT_SOFT = 0x200
PT_DYNAMIC = 2
PT_INTERP = 3
PT_GNU_RELRO = 0x6474E552


class ElfIdentityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXECUTABLE, "rb") as f:
            cls.image = f.read()
        ident = cls.image[:16]
        cls.magic, cls.elf_class, cls.byte_order, _, cls.os_abi = struct.unpack_from("4sBBBB", ident)
        (cls.type, cls.machine, _, _, cls.phoff, _, cls.flags, _, cls.phentsize, cls.phnum) = (
            struct.unpack_from("<HHIIIIIHHH", cls.image, 16))

    def program_header_types(self):
        return [struct.unpack_from("<I", self.image, self.phoff + i * self.phentsize)[0]
                for i in range(self.phnum)]

    def test_is_elf32_little_endian_sysv(self):
        self.assertEqual(self.magic, b"\x7fELF")
        self.assertEqual(self.elf_class, ELFCLASS32)
        self.assertEqual(self.byte_order, ELFDATA2LSB)
        self.assertEqual(self.os_abi, ELFOSABI_SYSV)

    def test_is_an_arm_eabi5_soft_float_executable(self):
        self.assertEqual(self.machine, EM_ARM)
        self.assertEqual(self.type, ET_EXEC)
        self.assertEqual(self.flags & EF_ARM_EABIMASK, EF_ARM_EABI_VER5)
        self.assertTrue(self.flags & EF_ARM_ABI_FLOAT_SOFT)

    def test_is_static(self):
        types = self.program_header_types()
        self.assertTrue(types)
        self.assertNotIn(PT_INTERP, types)
        self.assertNotIn(PT_DYNAMIC, types)

    def test_has_no_relro_segment(self):
        # musl's static start-up never write-protects one, and its page
        # alignment would cost a page fault on every run.
        self.assertNotIn(PT_GNU_RELRO, self.program_header_types())


if __name__ == "__main__":
    harness.main()
