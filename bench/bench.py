"""Start-up cost of the shipped banner program beside what else could print
the same line on an ARM device, and beside the floor: stripped size,
instructions from exec to exit, system calls, and wall time under qemu-arm.

Usage: bench.py SOURCE_DIR BUILD_DIR
"""

import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BANNER = b"Pellandrivos - Mar 21 2014\n"
WALL_TIME_ROUNDS = 25
CROSS = "arm-linux-gnueabi-"
# Every program runs in an empty environment, so that the counts do not
# depend on who runs the bench: start-up code steps over every variable.
ENVIRONMENT = {}


def run_checked(*command, **options):
    return subprocess.run(command, check=True, **options)


def build_programs(source_dir, build_dir):
    """Name -> (stripped executable, command-line arguments)."""
    bench_dir = os.path.join(build_dir, "bench")
    os.makedirs(bench_dir, exist_ok=True)

    shipped_prefix = os.path.join(bench_dir, "installed")
    run_checked("cmake", "--install", build_dir, "--prefix", shipped_prefix,
                stdout=subprocess.DEVNULL)

    glibc = os.path.join(bench_dir, "helloworld-glibc")
    run_checked(CROSS + "g++", "-Os", "-static", "-o", glibc,
                os.path.join(source_dir, "helloworld.cpp"))

    busybox_dir = os.path.join(bench_dir, "busybox")
    busybox = os.path.join(busybox_dir, "bin", "busybox")
    if not os.path.exists(busybox):
        download_dir = os.path.join(bench_dir, "download")
        os.makedirs(download_dir, exist_ok=True)
        run_checked("apt-get", "download", "busybox-static:armel", cwd=download_dir,
                    stdout=sys.stderr)
        package, = glob.glob(os.path.join(download_dir, "busybox-static_*_armel.deb"))
        run_checked("dpkg-deb", "-x", package, busybox_dir)

    floor = os.path.join(bench_dir, "floor")
    run_checked(CROSS + "gcc", "-nostdlib", "-static", "-no-pie", "-Wl,--build-id=none",
                "-o", floor, os.path.join(source_dir, "bench", "floor.S"))

    programs = {
        "shipped: musl static": (os.path.join(shipped_prefix, "bin", "helloworld"), []),
        "glibc static": (glibc, []),
        "busybox echo": (busybox, ["echo", BANNER.decode().rstrip("\n")]),
        "floor: two system calls": (floor, []),
    }
    for executable, _ in programs.values():  # all four stripped alike
        run_checked(CROSS + "strip", executable)
    return programs


def qemu_one_instruction_per_block():
    """The option for one guest instruction per translation block, which was
    renamed after qemu 7.2."""
    usage = subprocess.run(["qemu-arm", "-h"], capture_output=True, text=True).stdout
    return "-one-insn-per-tb" if "-one-insn-per-tb" in usage else "-singlestep"


def qemu(executable, args, qemu_options=(), **options):
    """Runs the program under qemu-arm from its own directory, so that its
    start is the same wherever the checkout lies."""
    command = ["qemu-arm", *qemu_options, "./" + os.path.basename(executable), *args]
    return subprocess.run(command, cwd=os.path.dirname(executable), env=ENVIRONMENT,
                          check=False, **options)


def run_logged(executable, args, qemu_options):
    """Runs the program under qemu-arm with the options; returns the log."""
    with tempfile.NamedTemporaryFile() as log:
        qemu(executable, args, [*qemu_options, "-D", log.name], stdout=subprocess.DEVNULL)
        return log.read().decode()


def measure(programs):
    rows = {}
    single_step = qemu_one_instruction_per_block()
    for name, (executable, args) in programs.items():
        result = qemu(executable, args, capture_output=True)
        if (result.stdout, result.stderr, result.returncode) != (BANNER, b"", 0):
            sys.exit(f"bench: {name} does not print exactly the banner: {result}")

        exec_log = run_logged(executable, args, [single_step, "-d", "nochain,exec"])
        strace_log = run_logged(executable, args, ["-strace"])
        rows[name] = {
            "size": os.path.getsize(executable),
            "instructions": len(re.findall(r"^Trace ", exec_log, re.M)),
            "system calls": len(re.findall(r"^\d+ ", strace_log, re.M)),
            "times": [],
        }

    # Interleaved, so that a slow spell of the machine hits all alike.
    for _ in range(WALL_TIME_ROUNDS):
        for name, (executable, args) in programs.items():
            start = time.perf_counter()
            qemu(executable, args, stdout=subprocess.DEVNULL)
            rows[name]["times"].append(time.perf_counter() - start)
    return rows


def table(rows):
    shipped_median = statistics.median(next(iter(rows.values()))["times"])
    lines = [
        "| program | stripped size (bytes) | instructions | system calls "
        f"| median wall time under qemu-arm (ms, {WALL_TIME_ROUNDS} runs) | time / shipped |",
        "| --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, row in rows.items():
        median = statistics.median(row["times"])
        lines.append(f"| {name} | {row['size']:,} | {row['instructions']:,} "
                     f"| {row['system calls']} | {median * 1000:.2f} "
                     f"| {median / shipped_median:.2f} |")
    return "\n".join(lines)


def main():
    source_dir, build_dir = sys.argv[1:]
    if not shutil.which("qemu-arm"):
        sys.exit("bench: needs qemu-arm")
    print(table(measure(build_programs(source_dir, build_dir))))


if __name__ == "__main__":
    main()
