# The target: 32-bit ARM, EABI version 5, ARMv5TE and later, soft-float,
# Linux, linked statically against musl (Debian's musl-dev:armel) by way of
# Debian's arm-linux-gnueabi cross compiler and musl's specs file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
# The Debian architectures that take a package of the executable: being
# static, it needs nothing of the system's libraries, so armhf systems
# (ARMv7, hard-float libraries) run it as they are, and arm64 systems that
# run 32-bit code take armhf as their 32-bit architecture.
set(DEBIAN_PACKAGE_ARCHITECTURES armel armhf)

set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(MUSL_SPECS /usr/lib/arm-linux-musleabi/musl-gcc.specs)

set(CMAKE_CXX_FLAGS_INIT "-specs=${MUSL_SPECS} -march=armv5te -marm -mfloat-abi=soft -fno-pie")
# Static and not position-independent: no program interpreter, ELF type EXEC.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie")
# CMake identifies the compiler by linking a program with the compiler
# flags alone: static too, so that the linker does not search the build
# host's shared libraries (and its /etc/ld.so.conf) for a dynamic one.
string(APPEND CMAKE_CXX_FLAGS_INIT " -static")

# On a host that is not ARM, run the target's programs under qemu-user,
# which the tests need and the release's build does not (the release
# system has none).
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(arm|aarch64)")
  find_program(QEMU_ARM qemu-arm)
  if(QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_ARM}")
  endif()
endif()
