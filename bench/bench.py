"""Start-up cost of the shipped banner program beside what else could print
the same line on an ARM device, and beside the floor: stripped size, and
instructions and system calls from exec to exit under qemu-arm; then, under
real ARM Linux kernels in qemu-system-arm, the instructions that the whole
system executes from spawn to the end of wait4 (the guests' clock counts
them) and the minor page faults of each run, in an empty and in a
login-sized environment, and where the shipped executable's instructions
go.

Usage: bench.py run BUILD_DIR
         the whole benchmark (script/bench), with the settings the build
         wrote in BUILD_DIR/bench/settings.json
       bench.py budget size-and-calls|instructions --emulator QEMU --toolchain DEBIAN_RELEASE EXECUTABLE
         the executable, built by the toolchain of that Debian release
         (bookworm, trixie), held to those qemu-user goals, as the tests
         do: status 0 when met, 1 when not, 77 when the goals have no
         instruction limits for that toolchain

Every command first checks that goals.toml has goals for exactly the
guests of guests.py that run 32-bit code.
"""

import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import tomllib

# The guests' kernels, boards and boot, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "guests"))
import guests  # noqa: E402

BANNER = b"Pellandrivos - Mar 21 2014\n"
CROSS = "arm-linux-gnueabi-"

# What a login shell hands over: 50 variables of realistic length. musl's
# start-up steps over every variable; glibc's reads each one.
LOGIN_ENVIRONMENT = {
    "HOME": "/home/user",
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "en_GB.UTF-8",
    "TERM": "xterm-256color",
    "SHELL": "/bin/bash",
    "USER": "user",
    "LOGNAME": "user",
    "PWD": "/home/user",
    "OLDPWD": "/home/user/src",
    "MAIL": "/var/mail/user",
    "SHLVL": "1",
    "EDITOR": "vi",
    "PAGER": "less",
    "LESS": "-R",
    "HISTSIZE": "1000",
    "XDG_RUNTIME_DIR": "/run/user/1000",
    "XDG_SESSION_ID": "3",
    "XDG_SESSION_TYPE": "tty",
    "SSH_TTY": "/dev/pts/0",
    "LS_COLORS": "rs=0:di=01;34:ln=01;36:mh=00:pi=40;33:so=01;35:do=01;35:bd=40;33;01:cd=40;33;01",
    **{f"SETTING_{i:02}": f"/opt/device/setting/{i:02}/value-of-realistic-length" for i in range(30)},
}
ENVIRONMENTS = {"empty": {}, "login": LOGIN_ENVIRONMENT}
ENVIRONMENT_TITLES = {"empty": "empty environment", "login": f"{len(LOGIN_ENVIRONMENT)} variables"}

# Name in the guest's /bench/programs, and title in the tables.
PROGRAMS = {
    "shipped": "shipped: musl static",
    "glibc": "glibc static",
    "busybox": "busybox echo",
    "floor": "floor: two system calls",
}
FLOOR = "floor"
# Measured in the guests beside PROGRAMS, for the account of where the
# instructions go: the floor's variants (floor.S), which make the exit
# alone, have a writable segment or as much code as the shipped executable,
# or both.
EXIT_ALONE = "exit"
WRITABLE, CODE, LAID_OUT = "writable", "code", "laid-out"
FLOOR_VARIANTS = (EXIT_ALONE, WRITABLE, CODE, LAID_OUT)
GUEST_BEGIN = "helloworld-bench: begin"
GUEST_END = "helloworld-bench: end"


# The status of a budget check that could not be made, as CTest reads it.
SKIPPED = 77
GOALS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "goals.toml")


# The guests whose kernels the benchmark measures: those whose CPU runs the
# 32-bit programs, the spawner among them.
MEASURED_GUESTS = {name: guest for name, guest in guests.GUESTS.items() if guest.runs_32_bit_code}


def load_goals():
    """The goals, once they name exactly the guests that the benchmark
    measures."""
    with open(GOALS_FILE, "rb") as f:
        goals = tomllib.load(f)
    tables = {"kernel.minor-faults": goals["kernel"]["minor-faults"],
              **{f"kernel.floor-ratio.{toolchain}": table
                 for toolchain, table in goals["kernel"]["floor-ratio"].items()}}
    for title, table in tables.items():
        missing = [name for name in MEASURED_GUESTS if name not in table]
        unknown = [name for name in table if name not in MEASURED_GUESTS]
        if missing or unknown:
            sys.exit(f"bench: {GOALS_FILE} [{title}] must have goals for exactly the guests of guests.py "
                     "that run 32-bit code: "
                     + "; ".join(filter(None, [missing and f"no goals for {', '.join(missing)}",
                                               unknown and f"goals for no guest: {', '.join(unknown)}"])))
    return goals


def floor_ratio_budget(goals, toolchain_name, guest_name):
    """The most instructions against the floor's on the guest's kernel, for
    an executable of the toolchain; None where the goals have none for it."""
    return goals["kernel"]["floor-ratio"].get(toolchain_name, {}).get(guest_name)


def run_checked(*command, **options):
    return subprocess.run(command, check=True, **options)


def build_programs(source_dir, build_dir, release_dir, release, settings):
    """Name -> (stripped executable, command-line arguments), for PROGRAMS;
    the floor comes from the build."""
    bench_dir = os.path.join(build_dir, "bench")
    os.makedirs(bench_dir, exist_ok=True)

    # The shipped executable, unpacked from the release's Debian package of
    # the toolchain's architecture.
    payload = os.path.join(bench_dir, "shipped")
    shutil.rmtree(payload, ignore_errors=True)
    deb = next(iter(release["files"]["debs"].values()))
    run_checked("dpkg-deb", "-x", os.path.join(release_dir, deb), payload)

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

    for executable in (glibc, busybox):  # stripped as the shipped one is
        run_checked(CROSS + "strip", executable)
    return payload, {
        "shipped": (os.path.join(payload, "usr", "bin", "helloworld"), []),
        "glibc": (glibc, []),
        "busybox": (busybox, ["echo", BANNER.decode().rstrip("\n")]),
        "floor": (settings["floor"], []),
    }


def qemu_one_instruction_per_block(emulator):
    """The option for one guest instruction per translation block, which was
    renamed after qemu 7.2."""
    usage = subprocess.run([emulator, "-h"], capture_output=True, text=True).stdout
    return "-one-insn-per-tb" if "-one-insn-per-tb" in usage else "-singlestep"


def qemu(emulator, executable, args, environment, qemu_options=(), **options):
    """Runs the program under qemu-arm from its own directory, so that its
    start is the same wherever the checkout lies."""
    command = [emulator, *qemu_options, "./" + os.path.basename(executable), *args]
    return subprocess.run(command, cwd=os.path.dirname(executable), env=environment,
                          check=False, **options)


# qemu-arm's log of each instruction as it runs, with the registers before
# it: one instruction a translation block, and no chaining of blocks.
INSTRUCTION_LOG = "in_asm,exec,cpu,nochain"


def traced_system_calls(log):
    """The number of each system call that a program made, in order, from a
    qemu-arm log of INSTRUCTION_LOG: r7 at every svc instruction that ran.
    qemu's own -strace leaves out ARM's private calls (__ARM_NR_*), which
    the kernel serves all the same."""
    svc = {int(address, 16) for address in re.findall(r"^0x([0-9a-f]+):\s+[0-9a-f]+\s+svc\b", log, re.M)}
    executed = re.findall(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/.*\n.*\nR04=\S+ R05=\S+ R06=\S+ R07=([0-9a-f]+)",
                          log, re.M)
    return [int(r7, 16) for pc, r7 in executed if int(pc, 16) in svc]


def system_call_names(unistd_dir):
    """Number -> name of each ARM EABI system call of the kernel's headers
    (asm/unistd-eabi.h), ARM's private ones (asm/unistd.h) among them."""
    names = {}
    for header, pattern, base in (("unistd-eabi.h", r"__NR_(\w+)\s+\(__NR_SYSCALL_BASE\s*\+\s*(\d+)\)", 0),
                                  ("unistd.h", r"__ARM_NR_(\w+)\s+\(__ARM_NR_BASE\s*\+\s*(\d+)\)",
                                   ARM_PRIVATE_BASE)):
        with open(os.path.join(unistd_dir, header), encoding="ascii") as f:
            for name, number in re.findall(r"#define " + pattern, f.read()):
                names[base + int(number)] = name
    return names


# Where ARM's private system calls begin, __ARM_NR_BASE.
ARM_PRIVATE_BASE = 0x0F0000
# The cross toolchain's kernel headers, which name the calls.
UNISTD_DIR = "/usr/arm-linux-gnueabi/include/asm"


def run_logged(emulator, executable, args, environment, qemu_options):
    """Runs the program under qemu-arm with the options; returns the log."""
    with tempfile.NamedTemporaryFile() as log:
        qemu(emulator, executable, args, environment, [*qemu_options, "-D", log.name],
             stdout=subprocess.DEVNULL)
        return log.read().decode()


def measure_under_qemu_user(emulator, programs):
    rows = {}
    single_step = qemu_one_instruction_per_block(emulator)
    names = system_call_names(UNISTD_DIR)
    for name, (executable, args) in programs.items():
        result = qemu(emulator, executable, args, {}, capture_output=True)
        if (result.stdout, result.stderr, result.returncode) != (BANNER, b"", 0):
            sys.exit(f"bench: {name} does not print exactly the banner: {result}")
        calls = traced_system_calls(run_logged(emulator, executable, args, {},
                                               [single_step, "-d", INSTRUCTION_LOG]))
        rows[name] = {
            "size": os.path.getsize(executable),
            "system calls": [names.get(number, f"unknown {number:#x}") for number in calls],
        }
        for environment_name, environment in ENVIRONMENTS.items():
            log = run_logged(emulator, executable, args, environment, [single_step, "-d", "nochain,exec"])
            rows[name][environment_name] = len(re.findall(r"^Trace ", log, re.M))
    return rows


def guest_initramfs(build_dir, spawner, payload, programs):
    """The benchmark's initramfs: the Debian package's payload, the other
    programs, their list and the login environment under /bench, and the
    spawner as /init."""
    tree = os.path.join(build_dir, "bench", "guest")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "bench"))
    lines = []
    for name, (executable, args) in programs.items():
        path = "/usr/bin/helloworld" if name == "shipped" else f"/bench/{os.path.basename(executable)}"
        if name != "shipped":
            shutil.copy(executable, os.path.join(tree, path.lstrip("/")))
        lines.append("\t".join([name, path, *args]))
    with open(os.path.join(tree, "bench", "programs"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(tree, "bench", "environment"), "w", encoding="ascii") as f:
        f.write("".join(f"{key}={value}\n" for key, value in LOGIN_ENVIRONMENT.items()))
    shutil.copy(spawner, os.path.join(tree, "init"))
    initramfs = os.path.join(build_dir, "bench", "initramfs.cpio")
    guests.make_initramfs(initramfs, payload, tree)
    return initramfs


def measure_in_guest(guest, kernel, initramfs):
    """One boot of the guest; returns its uname fields, for each environment
    and program the list of (instructions, minor faults) of its runs, and
    the instructions of one of each system call that the spawner made many
    times over."""
    boot = guests.boot(guest, kernel, initramfs, GUEST_BEGIN, GUEST_END)
    console = boot.console
    error = re.search(r"helloworld-bench: error: .*", console)
    if error:
        sys.exit(f"bench: {guest.name}: the guest's spawner failed: {error.group(0)}")
    if boot.failure:
        sys.exit(f"bench: {guest.name}: {boot.failure}\nconsole:\n{console}")
    begin = re.search(rf"{GUEST_BEGIN} release=(\S+) machine=(\S+)", console)
    for name, output in re.findall(r"helloworld-bench: output (\S+) (\S*)", console):
        if bytes.fromhex(output) != (b"" if name == EXIT_ALONE else BANNER):
            sys.exit(f"bench: {name} does not print exactly {'nothing' if name == EXIT_ALONE else 'the banner'} "
                     f"in the guest: {output}")
    runs = {}
    for environment, name, samples in re.findall(r"helloworld-bench: runs (\S+) (\S+) ([\d/ ]+)", console):
        runs[environment, name] = [(int(instructions), int(faults))
                                   for instructions, faults in (sample.split("/") for sample in samples.split())]
    calls = {name: int(total) / int(count)
             for name, count, total in re.findall(r"helloworld-bench: call (\S+) (\d+) (\d+)", console)}
    return {"release": begin.group(1), "machine": begin.group(2), "runs": runs, "calls": calls}


def typical_instructions(counts):
    """The typical instructions of many runs: the mean of their middle half.
    A timer interrupt, or other work of the kernel's, adds to a few runs,
    which it leaves out; and where a clock counts in steps (a thousand on
    the oldest kernel's board), runs that begin at every phase of its step
    resolve what one reading does not."""
    ordered = sorted(counts)
    quarter = len(ordered) // 4
    return statistics.mean(ordered[quarter:len(ordered) - quarter])


def qemu_user_table(rows):
    lines = [
        "| program | stripped size (bytes) | instructions, empty environment "
        f"| instructions, {len(LOGIN_ENVIRONMENT)} variables | system calls |",
        "| --- | ---: | ---: | ---: | ---: |",
    ]
    for name, row in rows.items():
        lines.append(f"| {PROGRAMS[name]} | {row['size']:,} | {row['empty']:,} | {row['login']:,} "
                     f"| {len(row['system calls'])} |")
    return "\n".join(lines)


def size_and_call_verdicts(row, goal):
    """(goal, what was measured, met) for the size and the system calls
    under qemu-user."""
    return [
        (f"stripped size at most {goal['stripped-size']:,} bytes", f"{row['size']:,}",
         row["size"] <= goal["stripped-size"]),
        (f"system calls exactly {', '.join(goal['system-calls'])}", ", ".join(row["system calls"]),
         row["system calls"] == goal["system-calls"]),
    ]


def instruction_verdicts(row, goal, toolchain_name):
    """(goal, what was measured, met) for the instructions under qemu-user,
    or None where the goals have no limits for the toolchain."""
    instructions = goal["instructions"].get(toolchain_name)
    if not instructions:
        return None
    return [
        (f"instructions at most {instructions['empty-environment']:,} in the empty environment "
         f"({toolchain_name})", f"{row['empty']:,}", row["empty"] <= instructions["empty-environment"]),
        (f"instructions at most {instructions['50-variables']:,} with {len(LOGIN_ENVIRONMENT)} "
         f"variables ({toolchain_name})", f"{row['login']:,}", row["login"] <= instructions["50-variables"]),
    ]


def unknown_toolchain_note(row, toolchain_name):
    """What to say where the goals have no instruction limits for the
    toolchain: the figures measured, to add to bench/goals.toml."""
    return (f"no instruction goals for the toolchain of Debian '{toolchain_name or 'unknown'}' "
            f"in bench/goals.toml: measured {row['empty']:,} in the empty environment and "
            f"{row['login']:,} with {len(LOGIN_ENVIRONMENT)} variables")


def typical(runs, environment, name):
    """The typical instructions and minor faults of one program's runs."""
    samples = runs[environment, name]
    return typical_instructions([i for i, _ in samples]), statistics.median(f for _, f in samples)


def kernel_label(guest, result):
    return f"{guest.cpu}, Linux {result['release']}"


def kernel_origin(guest):
    if guest.suite:
        return f"{guests.SUITE_NAMES[guest.suite]}'s {guest.kernel_package}"
    return "the pinned image of the oldest kernel"


def kernel_tables(results):
    """One table per environment, a row per kernel: for each program the
    ratio of its instructions to the floor's and its minor faults; for the
    floor, its own instructions and faults."""
    tables = []
    for environment in ENVIRONMENTS:
        header = ["kernel"]
        for name in PROGRAMS:
            header += ([f"{name}: instructions", f"{name}: faults"] if name == FLOOR
                       else [f"{name}: / floor", f"{name}: faults"])
        lines = [f"{ENVIRONMENT_TITLES[environment].capitalize()}:\n",
                 "| " + " | ".join(header) + " |", "| --- |" + " ---: |" * (len(header) - 1)]
        for guest, result in results:
            floor, _ = typical(result["runs"], environment, FLOOR)
            cells = [kernel_label(guest, result)]
            for name in PROGRAMS:
                instructions, faults = typical(result["runs"], environment, name)
                cells += [f"{instructions:,.0f}" if name == FLOOR else f"{instructions / floor:.3f}", f"{faults:g}"]
            lines.append("| " + " | ".join(cells) + " |")
        tables.append("\n".join(lines))
    return "\n\n".join(tables)


# The system calls of the shipped executable's run but its exit, in order,
# and the floor's one, as the spawner names what it measured.
SHIPPED_CALLS = ("set_tls", "set_tid_address", "ioctl", "writev")
FLOOR_CALL = "write"


def cost_account(result, rows):
    """Where the instructions of one run go in the empty environment: the
    floor's, in the exit alone and the rest; the shipped executable's beyond
    the floor's, in user space (qemu-user's count of the same executable),
    in its system calls beyond the floor's write (each the spawner's count
    of it) and in the rest, the kernel's exec, page faults and exit; of that,
    what the floor laid out as the shipped executable costs beyond the
    floor; and glibc's beyond the floor's, of it in user space."""
    runs = result["runs"]
    (floor, floor_faults), (shipped, shipped_faults), (glibc, glibc_faults) = (
        typical(runs, "empty", name) for name in (FLOOR, "shipped", "glibc"))
    exit_alone, writable, code, laid_out = (typical(runs, "empty", name)[0] for name in FLOOR_VARIANTS)
    calls = result["calls"]
    user = rows["shipped"]["empty"] - rows[FLOOR]["empty"]
    system_calls = sum(calls[name] for name in SHIPPED_CALLS) - calls[FLOOR_CALL]
    return {
        "floor": floor, "exit alone": exit_alone, "beyond": shipped - floor, "user": user,
        "system calls": system_calls, "rest": shipped - floor - user - system_calls,
        "layout": laid_out - floor, "writable": writable - floor, "code": code - floor,
        # The least that musl's start-up and printf cost, laid out as they
        # are: the laid-out floor, and their instructions and system calls.
        "least": (laid_out + user + system_calls) / floor,
        "faults": f"{floor_faults:g}, {shipped_faults:g}, {glibc_faults:g}",
        "glibc beyond": glibc - floor, "glibc user": rows["glibc"]["empty"] - rows[FLOOR]["empty"],
    }


COST_COLUMNS = {
    "floor": "floor", "exit alone": "of it: exit alone", "beyond": "shipped − floor",
    "user": "of it: user space", "system calls": "system calls", "rest": "exec, faults, exit",
    "layout": "of it: the layout", "writable": "a writable segment", "code": "as much code",
    "least": "least / floor", "faults": "faults: floor, shipped, glibc",
    "glibc beyond": "glibc − floor", "glibc user": "of it: user space",
}


def cost_tables(results, rows):
    """Where the instructions go, a row per kernel, and the instructions of
    each system call."""
    lines = ["| kernel | " + " | ".join(COST_COLUMNS.values()) + " |",
             "| --- |" + " ---: |" * len(COST_COLUMNS)]
    for guest, result in results:
        account = cost_account(result, rows)
        cells = [kernel_label(guest, result)] + [
            account[key] if key == "faults" else f"{account[key]:.3f}" if key == "least" else f"{account[key]:,.0f}"
            for key in COST_COLUMNS]
        lines.append("| " + " | ".join(cells) + " |")
    call_lines = ["| kernel | " + " | ".join(SHIPPED_CALLS + (FLOOR_CALL,)) + " |",
                  "| --- |" + " ---: |" * (len(SHIPPED_CALLS) + 1)]
    for guest, result in results:
        call_lines.append("| " + " | ".join([kernel_label(guest, result)] + [
            f"{result['calls'][name]:,.0f}" for name in SHIPPED_CALLS + (FLOOR_CALL,)]) + " |")
    return ("\n".join(lines) + "\n\nThe instructions of one system call, made 200 times over (the least of "
            "five batches), the loop's among them:\n\n" + "\n".join(call_lines))


def kernel_verdicts(guest, result, goals, toolchain_name):
    """(goal, what was measured, met) for the shipped executable on one
    kernel; the instructions' only where the goals have a multiple for the
    toolchain."""
    verdicts = []
    ratio = floor_ratio_budget(goals, toolchain_name, guest.name)
    most_faults = goals["kernel"]["minor-faults"][guest.name]
    for environment in ENVIRONMENTS:
        instructions, faults = typical(result["runs"], environment, "shipped")
        floor, _ = typical(result["runs"], environment, FLOOR)
        where = f"{guest.name}, {ENVIRONMENT_TITLES[environment]}"
        if ratio is not None:
            verdicts.append((f"{where}: at most {ratio:.3f} times the floor's instructions ({toolchain_name})",
                             f"{instructions / floor:.3f}", instructions / floor <= ratio))
        verdicts.append((f"{where}: at most {most_faults} minor faults", f"{faults:g}", faults <= most_faults))
    return verdicts


def print_verdicts(verdicts):
    for goal, measured, met in verdicts:
        print(f"- {goal}: {measured}, {'met' if met else 'MISSED'}")


def budget(which, emulator, toolchain_name, executable):
    """The executable held to the qemu-user goals named (size-and-calls or
    instructions); the status says whether they were met."""
    goals = load_goals()["qemu-user"]
    if not emulator:
        print("bench: skipped, no emulator: qemu-user counts the instructions")
        sys.exit(SKIPPED)
    row = measure_under_qemu_user(emulator, {"shipped": (os.path.abspath(executable), [])})["shipped"]
    if which == "size-and-calls":
        verdicts = size_and_call_verdicts(row, goals)
    else:
        verdicts = instruction_verdicts(row, goals, toolchain_name)
        if verdicts is None:
            print(f"bench: skipped, {unknown_toolchain_note(row, toolchain_name)}")
            sys.exit(SKIPPED)
    print_verdicts(verdicts)
    if not all(met for _, _, met in verdicts):
        sys.exit("bench: a goal was missed")


def run(build_dir):
    """The whole benchmark, every goal checked."""
    goals = load_goals()
    with open(os.path.join(build_dir, "bench", "settings.json"), encoding="utf-8") as f:
        settings = json.load(f)
    with open(settings["release"], encoding="utf-8") as f:
        release = json.load(f)
    emulator = settings["emulator"]
    if not emulator:
        sys.exit("bench: needs qemu-arm, which CMake finds on a host that is not ARM")

    release_dir = os.path.join(os.path.dirname(settings["release"]), release["directory"])
    payload, programs = build_programs(settings["source_dir"], build_dir, release_dir, release, settings)
    rows = measure_under_qemu_user(emulator, programs)
    print("Under qemu-user (qemu-arm), from exec to exit:\n")
    print(qemu_user_table(rows))
    toolchain_name = settings["toolchain"]
    verdicts = size_and_call_verdicts(rows["shipped"], goals["qemu-user"])
    instructions = instruction_verdicts(rows["shipped"], goals["qemu-user"], toolchain_name)
    print(f"\nThe shipped executable's goals under qemu-user, built with Debian {toolchain_name}'s toolchain:\n")
    print_verdicts(verdicts + (instructions or []))
    if instructions is None:
        print("- " + unknown_toolchain_note(rows["shipped"], toolchain_name))
    verdicts += instructions or []

    try:
        initramfs = guest_initramfs(build_dir, settings["spawner"], payload,
                                    {**programs, **{name: (settings[name], []) for name in FLOOR_VARIANTS}})
    except guests.GuestFailed as failure:
        sys.exit(f"bench: {failure}")
    results = []
    for guest in MEASURED_GUESTS.values():
        try:
            kernel = guests.kernel(guest, settings["old_kernel_image"], settings["old_kernel_sha256"])
        except guests.GuestUnavailable as reason:
            print(f"\n{guest.name}: skipped, {reason}")
            continue
        except guests.GuestFailed as failure:
            sys.exit(f"bench: {guest.name}: {failure}")
        results.append((guest, measure_in_guest(guest, kernel, initramfs)))
    if results:
        count = len(next(iter(results[0][1]["runs"].values())))
        print("\nUnder real kernels, counted: the instructions that the whole system executes "
              "from spawn to the end of wait4, kernel and user alike (the guest's clock counts them), "
              "as a multiple of the floor's, and the minor page faults a run; of "
              f"{count} runs of each program in each environment, interleaved, the mean of the "
              "middle half of the instructions and the median of the faults.\n")
        print(kernel_tables(results))
        print("\nWhere the instructions go, in the empty environment: the floor's, of them its exit "
              "alone (the kernel's exec, exit and wait with no system call but the exit); the shipped "
              "executable's beyond the floor's, in user space (qemu-user's count: musl's start-up and "
              "the printf), in its system calls beyond the floor's write (set_tls, set_tid_address, "
              "ioctl and writev, each counted in the guest), and in the rest, the kernel's exec, page "
              "faults and exit beyond the floor's; of that rest, the layout: what the floor built with "
              "the shipped executable's layout (as much code, a writable segment that it writes) costs "
              "beyond the floor, and the floor with a writable segment alone, and with as much code "
              "alone; the least that musl's start-up and printf cost so laid out (the laid-out "
              "floor, their user space and their system calls) as a multiple of the floor; the median "
              "minor faults; and glibc's beyond the floor's, of them in user space.\n")
        print(cost_tables(results, rows))
        print("\nKernels: " + "; ".join(
            f"{kernel_label(guest, result)}: {kernel_origin(guest)} ({result['machine']}) on {guest.board}"
            for guest, result in results) + ".")
        print("\nThe shipped executable's goals under real kernels:\n")
        kernel_goal_verdicts = [verdict for guest, result in results
                                for verdict in kernel_verdicts(guest, result, goals, toolchain_name)]
        if toolchain_name not in goals["kernel"]["floor-ratio"]:
            print(f"- no multiples of the floor for the toolchain of Debian '{toolchain_name or 'unknown'}' "
                  "in bench/goals.toml")
        print_verdicts(kernel_goal_verdicts)
        verdicts += kernel_goal_verdicts
    if not all(met for _, _, met in verdicts):
        sys.exit("bench: a goal was missed")


def main():
    usage = __doc__[__doc__.index("Usage:"):__doc__.index("Every command")].rstrip()
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "run":
        run(args[1])
    elif len(args) == 7 and args[0] == "budget" and args[1] in ("size-and-calls", "instructions") \
            and args[2] == "--emulator" and args[4] == "--toolchain":
        budget(args[1], args[3], args[5], args[6])
    else:
        print(usage, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
