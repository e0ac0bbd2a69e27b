"""The project's own list of faults, tried: each fault of the files
(tests/faults.toml by default) applied alone to a copy of the tree (git's
tracked files as they stand, or MANIFEST's outside git), built with the
armel preset, and only the test that it names run there, with its
fixtures. Each test is also run, once for each selection, in an unfaulted
copy beside them: a test that fails there judges no fault.

Each run is one line as it ends; then each fault's verdict: caught,
SURVIVED, stale (its file no longer holds its text once), timed out, or
not judged. Exit status 0 when every fault was caught, 1 when not, 2 for
a wrong argument; 130, 143 or 129 when ended by SIGINT, SIGTERM or
SIGHUP, which end every run's session first. The copies are made in
build/faults/, each removed once its run ends, and the log of each run
stays in build/faults/logs/.

Usage: faults.py [-j N] [FILE...]
"""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "faults")
FIELDS = {"name": str, "file": str, "text": str, "replacement": str, "breaks": str, "test": str}
OPTIONAL = {"select": str, "timeout": int}
# A run's seconds, its copy's build and its test, unless its fault gives
# more: several times the longest that one took under load
# (CONTRIBUTING.md, "Faults").
TIMEOUT = 300
SKIPPED = 77


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    file: str
    text: str
    replacement: str
    breaks: str
    test: str
    select: str = ""
    timeout: int = TIMEOUT


@dataclasses.dataclass
class Run:
    """A run of one test, with a fault or (fault None) without one."""
    test: str
    select: str
    timeout: int
    fault: Fault = None
    outcome: str = ""  # passed, failed, skipped, build failed, timed out, selected none, not run
    detail: str = ""
    seconds: float = 0.0
    log: str = ""

    def label(self):
        chosen = f"{self.test} -k {self.select}" if self.select else self.test
        return f"{self.fault.name} ({chosen})" if self.fault else f"{chosen}, without a fault"


class ListError(Exception):
    pass


def read_faults(path):
    try:
        with open(path, "rb") as f:
            entries = tomllib.load(f).get("fault", [])
    except (OSError, tomllib.TOMLDecodeError) as error:
        raise ListError(f"{path}: {error}") from None
    faults = []
    for number, entry in enumerate(entries, 1):
        wrong = [key for key, kind in FIELDS.items() if not isinstance(entry.get(key), kind)]
        wrong += [key for key, kind in OPTIONAL.items() if key in entry and not isinstance(entry[key], kind)]
        wrong += sorted(set(entry) - set(FIELDS) - set(OPTIONAL))
        if wrong or not entry["text"] or "\n" in entry["text"] + entry["replacement"]:
            raise ListError(f"{path}: fault {number} ({entry.get('name', 'no name')}): a one-line text and "
                            f"replacement, and {', '.join(FIELDS)} (each a string) are needed"
                            f"{'; wrong: ' + ', '.join(wrong) if wrong else ''}")
        faults.append(Fault(**entry))
    names = [fault.name for fault in faults]
    if len(set(names)) != len(names):
        raise ListError(f"{path}: two faults of one name")
    return faults


def tree_files():
    """The tree's files: git's tracked ones, or MANIFEST's outside git."""
    if os.path.isdir(os.path.join(ROOT, ".git")) and shutil.which("git"):
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, text=True, check=True)
        return [name for name in listed.stdout.split("\0") if name and os.path.lexists(os.path.join(ROOT, name))]
    with open(os.path.join(ROOT, "MANIFEST"), encoding="utf-8") as f:
        return f.read().splitlines()


def stale(fault):
    """Why the fault cannot be applied to the tree as it stands, or None."""
    try:
        with open(os.path.join(ROOT, fault.file), encoding="utf-8") as f:
            count = f.read().count(fault.text)
    except OSError as error:
        return f"{fault.file}: {error.strerror}"
    if count != 1:
        return f"{fault.file} holds its text {count} times, not once"
    return None


class Cancelled(Exception):
    pass


class Runner:
    def __init__(self, tree, environment):
        self.tree = tree
        self.environment = environment
        self.lock = threading.Lock()
        self.processes = set()
        self.cancelled = False
        self.counter = 0

    def command(self, run, log, command, cwd, deadline, env=None):
        """The command's status, its output appended to the log; Cancelled
        at the deadline, its whole session ended."""
        with self.lock:
            if self.cancelled:
                raise Cancelled()
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, env=env or self.environment,
                                       start_new_session=True)
            self.processes.add(process)
        try:
            return process.wait(timeout=max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            run.outcome = "timed out"
            raise Cancelled() from None
        finally:
            end_session(process)
            with self.lock:
                self.processes.discard(process)

    def cancel(self):
        with self.lock:
            self.cancelled = True
            for process in self.processes:
                end_session(process)

    def run(self, run):
        with self.lock:
            self.counter += 1
            number = self.counter
        slug = re.sub(r"[^a-z0-9]+", "-", run.label().lower()).strip("-")[:80]
        copy = os.path.join(WORK, f"{number:03}")
        run.log = os.path.join(WORK, "logs", f"{number:03}-{slug}.log")
        started = time.monotonic()
        deadline = started + run.timeout
        try:
            with open(run.log, "w", encoding="utf-8") as log:
                log.write(f"{run.label()}\n")
                log.flush()
                os.makedirs(copy)
                if self.command(run, log, ["tar", "-xf", self.tree], copy, deadline) != 0:
                    raise RuntimeError("the tree could not be copied")
                if run.fault:
                    path = os.path.join(copy, run.fault.file)
                    with open(path, encoding="utf-8") as f:
                        text = f.read()
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text.replace(run.fault.text, run.fault.replacement, 1))
                    log.write(f"{run.fault.file}: {run.fault.text!r} -> {run.fault.replacement!r}\n")
                    log.flush()
                for step in (["cmake", "--preset", "armel"], ["cmake", "--build", "--preset", "armel"]):
                    if self.command(run, log, step, copy, deadline) != 0:
                        run.outcome = "build failed"
                        return run
                self.test(run, log, copy, deadline)
        except Cancelled:
            run.outcome = run.outcome or "not run"
            if run.outcome == "timed out":
                run.detail = f"ended after {run.timeout} s"
        finally:
            run.seconds = time.monotonic() - started
            shutil.rmtree(copy, ignore_errors=True)
        return run

    def test(self, run, log, copy, deadline):
        ctest = ["ctest", "--preset", "armel", "--output-on-failure"]
        if not run.select:
            self.command(run, log, [*ctest, "-R", f"^{escape(run.test)}$"], copy, deadline)
            log.flush()
            with open(run.log, encoding="utf-8") as f:
                ended = re.findall(rf"Test +#\d+: {re.escape(run.test)} \.+\s*(?:\*\*\*)?([A-Za-z]+(?: [A-Za-z]+)?)",
                                   f.read())
            word = ended[-1] if ended else "Not Run"
            run.outcome = {"Passed": "passed", "Skipped": "skipped", "Not Run": "not run"}.get(word, "failed")
            if run.outcome != "passed":
                run.detail = f"ctest: {word}"
            return
        # The test's own command, with its environment and fixtures, and
        # unittest's selection added.
        shown = subprocess.run([*ctest, "--show-only=json-v1"], cwd=copy, capture_output=True, text=True,
                               check=True, env=self.environment)
        tests = {test["name"]: test for test in json.loads(shown.stdout)["tests"]}
        if run.test not in tests:
            run.outcome, run.detail = "not run", "no such test"
            return
        properties = {item["name"]: item["value"] for test in [tests[run.test]] for item in test.get("properties", [])}
        required = set(properties.get("FIXTURES_REQUIRED", []))
        setups = sorted(name for name, test in tests.items()
                        if required & {value for item in test.get("properties", [])
                                       if item["name"] == "FIXTURES_SETUP" for value in item["value"]})
        if setups and self.command(run, log, [*ctest, "-R", f"^({'|'.join(map(escape, setups))})$"], copy,
                                   deadline) != 0:
            run.outcome, run.detail = "failed", f"its fixtures failed ({', '.join(setups)})"
            return
        environment = {**self.environment, **dict(item.split("=", 1) for item in properties.get("ENVIRONMENT", []))}
        log.write(f"\n{' '.join(tests[run.test]['command'])} -k {run.select}\n")
        log.flush()
        status = self.command(run, log, [*tests[run.test]["command"], "-k", run.select],
                              properties.get("WORKING_DIRECTORY", os.path.join(copy, "build", "armel", "tests")),
                              deadline, environment)
        log.flush()
        with open(run.log, encoding="utf-8") as f:
            ran = re.findall(r"^Ran (\d+) tests? in ", f.read(), re.M)
        if status == properties.get("SKIP_RETURN_CODE", SKIPPED):
            run.outcome = "skipped"
        elif status == 0 and ran and ran[-1] == "0":
            run.outcome, run.detail = "selected none", f"-k {run.select} picks no test"
        else:
            run.outcome = "passed" if status == 0 else "failed"


def escape(name):
    """The name as a regular expression of CTest's, which matches it alone."""
    return re.sub(r"([][.*+?^$|()\\])", r"\\\1", name)


def end_session(process):
    """The process's whole session, ended."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def verdict(fault, run, baseline):
    """The fault's verdict and its words."""
    if baseline.outcome != "passed":
        return "not judged", f"{baseline.label()}: {baseline.outcome}" + (
            f" ({baseline.detail})" if baseline.detail else "") + f"; see {baseline.log}"
    if run.outcome == "failed":
        return "caught", ""
    if run.outcome == "passed":
        return "SURVIVED", f"{fault.test} passed with it; see {run.log}"
    return run.outcome, f"{run.detail}; see {run.log}".lstrip("; ")


def end_on_signals():
    """SIGTERM and SIGHUP as Ctrl-C is: the runs' sessions, which are not
    this process's, are ended before it ends."""
    def end(number, _):
        raise SystemExit(128 + number)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end)


def main(arguments):
    parser = argparse.ArgumentParser(prog="script/faults",
                                     description="applies each fault of the files alone to a copy of the tree, "
                                                 "runs the test that it names, and says which survived")
    parser.add_argument("-j", type=int, default=min(8, max(1, (os.cpu_count() or 2) // 2)), metavar="N",
                        help="runs at once")
    parser.add_argument("files", nargs="*", metavar="FILE", default=[os.path.join(ROOT, "tests", "faults.toml")])
    options = parser.parse_args(arguments)
    if options.j < 1:
        parser.error("-j takes a number of at least 1")
    try:
        faults = [fault for path in options.files for fault in read_faults(path)]
    except ListError as error:
        print(f"faults: {error}", file=sys.stderr)
        return 1
    end_on_signals()
    started = time.monotonic()
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "logs"))
    tree = os.path.join(WORK, "tree.tar")
    with open(os.path.join(WORK, "files"), "w", encoding="utf-8") as f:
        f.write("".join(f"{name}\n" for name in tree_files()))
    subprocess.run(["tar", "-C", ROOT, "-cf", tree, "--verbatim-files-from", "--files-from",
                    os.path.join(WORK, "files")], check=True)
    # CTest's own output on descriptor 3, which the guests' tests write
    # their progress to, is script/test's; here the logs take it.
    environment = {key: value for key, value in os.environ.items() if key != "GUESTS_PROGRESS_FD"}
    runner = Runner(tree, environment)

    stales = {fault.name: why for fault in faults if (why := stale(fault))}
    runs = {}
    for fault in faults:
        if fault.name not in stales:
            key = (fault.test, fault.select)
            runs.setdefault(key, Run(fault.test, fault.select, fault.timeout))
            runs[key].timeout = max(runs[key].timeout, fault.timeout)
            runs[fault.name] = Run(fault.test, fault.select, fault.timeout, fault)
    # The longest first: the guests, then the sandbox's builds.
    order = sorted(runs.values(), key=lambda run: (not run.test.startswith("kernel_"), run.test != "sandbox"))
    print(f"faults: {len(faults)} faults, {len(order) - len(faults) + len(stales)} of their tests without a fault,"
          f" {options.j} at once", file=sys.stderr, flush=True)
    with concurrent.futures.ThreadPoolExecutor(options.j) as pool:
        try:
            for done in concurrent.futures.as_completed([pool.submit(runner.run, run) for run in order]):
                run = done.result()
                print(f"faults: {time.monotonic() - started:4.0f} s: {run.label()}: {run.outcome}"
                      f"{' (' + run.detail + ')' if run.detail else ''}, {run.seconds:.0f} s", file=sys.stderr,
                      flush=True)
        except BaseException:
            runner.cancel()
            raise

    results = []
    for fault in faults:
        if fault.name in stales:
            results.append(("stale", fault, stales[fault.name]))
        else:
            word, why = verdict(fault, runs[fault.name], runs[(fault.test, fault.select)])
            results.append((word, fault, why))
    for word, fault, why in results:
        print(f"{word}: {fault.name}: {fault.file}, breaking {fault.breaks}{'; ' + why if why else ''}", flush=True)
    caught = sum(word == "caught" for word, _, _ in results)
    print(f"faults: {caught} of {len(faults)} caught in {time.monotonic() - started:.0f} s", file=sys.stderr)
    return 0 if caught == len(faults) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
