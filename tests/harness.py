"""What the suites share: the release as the build made it (named in
RELEASE_JSON) and unpacked by the fixture into UNPACKED_DIR, and a run of
the banner program as a user would start it, under the emulator when the
host needs one (EMULATOR).

`harness.py --unpack` is the fixture: it unpacks the Debian package of the
toolchain's architecture and the tarball as users would.

`harness.py --later-release` is another: a release of the same sources
with a newer changelog entry, made in the release system as script/package
makes a release, into LATER_DIR; skipped (77) where the release system
cannot be made.

`harness.py --signed-releases` is the last: four throw-away Ed25519 keys
made with gpg (none committed, each with its revocation certificate), the
third with a passphrase (in a file beside it), the fourth the maker's next
key, and copies of the release and of the later one signed with the first
by script/sign, of the release with the second, and of the release with
the first and the fourth, into SIGNED_DIR: each a copy of the release's
directory alone, as a maker signs it elsewhere."""

import concurrent.futures
import contextlib
import glob
import json
import os
import pty
import re
import shlex
import shutil
import subprocess
import sys
import signal
import tempfile
import time
import tty
import unittest

# The tests end what they start with Ctrl-C's SIGINT as a terminal sends
# it; run from a shell's background job, which ignores it, they would
# start everything ignoring it.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

BANNER = b"Pellandrivos - Mar 21 2014\n"
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))

with open(os.environ["RELEASE_JSON"], encoding="utf-8") as _f:
    RELEASE = json.load(_f)
RELEASE_DIR = os.path.join(os.path.dirname(os.environ["RELEASE_JSON"]), RELEASE["directory"])
FILES = RELEASE["files"]
VERSION = RELEASE["version"]
# The Debian packages by architecture, the toolchain's own first.
DEBS = {architecture: os.path.join(RELEASE_DIR, name) for architecture, name in FILES["debs"].items()}
DEB = next(iter(DEBS.values()))
TARBALL = os.path.join(RELEASE_DIR, FILES["tarball"])
SOURCE_ARCHIVE = os.path.join(RELEASE_DIR, FILES["source"])
BUILDINFO = os.path.join(RELEASE_DIR, FILES["buildinfo"])
ARCHIVE_STATE = os.path.join(RELEASE_DIR, FILES["archive_state"])
CHECKSUMS = os.path.join(RELEASE_DIR, FILES["checksums"])
# Every file of the release as it is made, unsigned, by its path in the
# release's directory, SHA256SUMS among them; those that SHA256SUMS names;
# and those that signing adds.
TOP_FILES = sorted([*FILES["debs"].values(), *(name for role, name in FILES.items()
                                               if role not in ("debs", "signed", "repository", "repository_release"))])
RELEASE_FILES = sorted([*TOP_FILES, *RELEASE["repository_files"]])
CHECKSUMMED_FILES = [name for name in RELEASE_FILES if name != FILES["checksums"]]
SIGNED_FILES = FILES["signed"]

SOURCE_DIR = os.environ["SOURCE_DIR"]
IN_DEBIAN = os.path.join(SOURCE_DIR, "script", "in-debian")
# The Debian release of the system that makes every release, and whether
# the tested release is one that it made (script/package's) or one that
# this host's build made (script/test's).
RELEASE_SYSTEM = os.environ["RELEASE_SYSTEM"]
RELEASE_IN_SYSTEM = os.environ["RELEASE_IN_SYSTEM"].upper() in ("ON", "TRUE", "YES", "1")

UNPACKED_DIR = os.environ["UNPACKED_DIR"]
DEB_PAYLOAD = os.path.join(UNPACKED_DIR, "deb")
TARBALL_PAYLOAD = os.path.join(UNPACKED_DIR, "tarball", RELEASE["tarball_top"])
# The executable as it ships, from the Debian package.
EXECUTABLE = os.path.join(DEB_PAYLOAD, "usr", "bin", "helloworld")


def command(*args, emulator_options=(), executable=EXECUTABLE):
    """The command line that starts the program with the given arguments."""
    if EMULATOR:
        return [*EMULATOR, *emulator_options, executable, *args]
    return [executable, *args]


UNREAD_INPUT = b"input the program must leave alone\n"


# What may lie beside the sources in a maintainer's tree and must never
# ship: stray and editor's files, and files that .gitignore ignores.
STRAY_FILES = ("notes.txt", "private/id_rsa", "helloworld.cpp~", ".helloworld.cpp.swp", "#changelog#")
IGNORED_FILES = ("build/armel/stray-build-output", "tests/__pycache__/harness.cpython-311.pyc")


# The README's block that names the release's version, which its other
# commands use.
README_VERSION_BLOCK = "# the release's version, which the commands below name"


def readme_blocks():
    """The README's shell code blocks, by their first line, each as a user
    runs it: in a shell that ran the block that names the release's version
    first. The README must name the tested release's version there."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```sh\n(.*?)^```$", f.read(), re.M | re.S)
    blocks = {block.split("\n", 1)[0]: block for block in blocks}
    setting = f"{README_VERSION_BLOCK}\nversion={VERSION}\n"
    if blocks.get(README_VERSION_BLOCK) != setting:
        named = blocks.get(README_VERSION_BLOCK, "no such block").strip().replace("\n", " ")
        raise AssertionError(f"README.md: the block that names the release's version is `{named}`; the release is "
                             f"{VERSION} (changelog): make it `version={VERSION}`")
    return {line: setting + block for line, block in blocks.items()}


def changelog_field(field):
    """A field of the newest changelog entry, as Debian's own tool reads it."""
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE_DIR, "changelog"),
                           "-S", field], capture_output=True, text=True, check=True).stdout.strip()

# What the Debian package holds, as dpkg-deb -c lists it.
DIRECTORY_MODE, EXECUTABLE_MODE, TEXT_MODE = "drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--"
DEB_FILES = [
    (DIRECTORY_MODE, "./"),
    (DIRECTORY_MODE, "./usr/"),
    (DIRECTORY_MODE, "./usr/bin/"),
    (EXECUTABLE_MODE, "./usr/bin/helloworld"),
    (DIRECTORY_MODE, "./usr/share/"),
    (DIRECTORY_MODE, "./usr/share/doc/"),
    (DIRECTORY_MODE, "./usr/share/doc/helloworld/"),
    (TEXT_MODE, "./usr/share/doc/helloworld/changelog.gz"),
    (TEXT_MODE, "./usr/share/doc/helloworld/copyright"),
    (DIRECTORY_MODE, "./usr/share/lintian/"),
    (DIRECTORY_MODE, "./usr/share/lintian/overrides/"),
    (TEXT_MODE, "./usr/share/lintian/overrides/helloworld"),
    (DIRECTORY_MODE, "./usr/share/man/"),
    (DIRECTORY_MODE, "./usr/share/man/man1/"),
    (TEXT_MODE, "./usr/share/man/man1/helloworld.1.gz"),
]


def _read_terminal(master):
    """Everything written to a pseudo-terminal whose other end is closed."""
    data = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: no writer left
            return data
        if not chunk:
            return data
        data += chunk


def _attach_stdin(kind, stack, options, in_child):
    """Sets up standard input of the kind; returns a function that tells
    what was left unread on a pipe (None for other kinds)."""
    if kind == "closed":
        in_child.append(lambda: os.close(0))
    elif kind == "empty":
        options["stdin"] = subprocess.DEVNULL
    elif kind == "terminal":
        master, slave = pty.openpty()
        stack.callback(os.close, master)
        stack.callback(os.close, slave)
        options["stdin"] = slave
    elif kind == "pipe":
        reader, writer = os.pipe()
        stack.callback(os.close, reader)
        os.write(writer, UNREAD_INPUT)
        os.close(writer)
        options["stdin"] = reader
        return lambda: os.read(reader, 4096)
    else:
        raise ValueError(kind)
    return lambda: None


def _attach_stdout(kind, stack, options, in_child):
    """Sets up standard output of the kind; returns a function that reads
    what the finished program wrote there (None where nothing can be read)."""
    if kind == "pipe":
        options["stdout"] = subprocess.PIPE
        return lambda result: result.stdout
    if kind == "file":
        output = stack.enter_context(tempfile.TemporaryFile())
        options["stdout"] = output

        def read_file(_):
            output.seek(0)
            return output.read()
        return read_file
    if kind == "terminal":
        master, slave = pty.openpty()
        stack.callback(os.close, master)
        tty.setraw(slave)  # no line-feed translation
        options["stdout"] = slave

        def read_terminal(_):
            os.close(slave)
            return _read_terminal(master)
        return read_terminal
    if kind == "hung-up terminal":  # every write fails with EIO
        master, slave = pty.openpty()
        os.close(master)
        stack.callback(os.close, slave)
        options["stdout"] = slave
    elif kind == "closed":
        in_child.append(lambda: os.close(1))
    elif kind == "full":
        options["stdout"] = stack.enter_context(open("/dev/full", "wb"))
    elif kind == "broken pipe":
        reader, writer = os.pipe()
        os.close(reader)
        stack.callback(os.close, writer)
        options["stdout"] = writer
    else:
        raise ValueError(kind)
    return lambda result: None


def run(args=(), env=None, stdin="empty", stdout="pipe", emulator_options=(),
        executable=EXECUTABLE):
    """Runs the program with standard input and output of the named kinds
    and returns its standard output, standard error, exit status and what
    it left unread on a standard input pipe. The emulator options are for
    the emulator, when there is one."""
    with contextlib.ExitStack() as stack:
        options = {"args": command(*args, emulator_options=emulator_options,
                                   executable=executable),
                   "env": env, "stderr": subprocess.PIPE}
        in_child = []
        read_unread = _attach_stdin(stdin, stack, options, in_child)
        read_output = _attach_stdout(stdout, stack, options, in_child)
        if in_child:
            options["preexec_fn"] = lambda: [step() for step in in_child]
        result = subprocess.run(**options, timeout=60, check=False)
        return read_output(result), result.stderr, result.returncode, read_unread()


def system_root():
    """The root of the system that built the tested release: the release
    system's directory, or this host's."""
    if not RELEASE_IN_SYSTEM:
        return "/"
    return subprocess.run([IN_DEBIAN, "--release-system", RELEASE_SYSTEM], capture_output=True, text=True,
                          check=True).stdout.strip()


# The later release: a newer version of the same sources.
LATER_DIR = os.environ.get("LATER_DIR", "")
LATER_VERSION = f"{VERSION}+later"
LATER_RELEASE_DIR = os.path.join(LATER_DIR, "release")
LATER_SKIPPED = os.path.join(LATER_DIR, "skipped")


def copy_of_the_sources(top):
    """The files that MANIFEST lists, as a newcomer has them, in a tree
    helloworld/ under top: where a command under test builds nothing of
    the checkout's."""
    tree = os.path.join(top, "helloworld")
    os.makedirs(tree)
    files = subprocess.run(["tar", "-C", SOURCE_DIR, "-cf", "-", f"--files-from={os.path.join(SOURCE_DIR, 'MANIFEST')}"],
                           capture_output=True, check=True).stdout
    subprocess.run(["tar", "-C", tree, "-xf", "-"], input=files, check=True)
    return tree


def wait_for_the_session(session, timeout):
    """Waits until no process of the session is left (but zombies, whose
    reaping is their parent's): what a command ended by a signal leaves
    cleaning up."""
    deadline = time.monotonic() + timeout
    while True:
        members = []
        for stat in glob.glob("/proc/[0-9]*/stat"):
            try:
                with open(stat, encoding="utf-8", errors="replace") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[3]) == session and fields[0] != "Z":
                members.append(stat.split("/")[2])
        if not members:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"processes {', '.join(members)} of session {session} still ran after {timeout:.0f} s")
        time.sleep(0.1)


def processes_naming(text, timeout=30):
    """The lines "PID COMMAND LINE" of the processes whose command lines
    name text (as pgrep -af gives them), once none is left or after the
    timeout: what was told to end ends soon after."""
    deadline = time.monotonic() + timeout
    while True:
        running = ""
        for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(cmdline, "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            if text in line and cmdline.split("/")[2] != str(os.getpid()):
                running += f"{cmdline.split('/')[2]} {line}\n"
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.1)


def later_release_or_skip(test):
    """The later release's directory, or the test skipped with the reason
    that the fixture gave."""
    if os.path.exists(LATER_SKIPPED):
        with open(LATER_SKIPPED, encoding="utf-8") as f:
            test.skipTest(f.read().strip())
    return LATER_RELEASE_DIR


def release_build(archive, output):
    """The archive's release, made in the release system as script/package
    makes one; its build's output when it fails."""
    result = subprocess.run([IN_DEBIAN, "--release-build", RELEASE_SYSTEM, archive, output],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"the release build failed:\n{result.stderr[-5000:]}")


def make_later_release():
    """The fixture: the tested release's sources with a changelog entry a
    minute newer, built in the release system."""
    shutil.rmtree(LATER_DIR, ignore_errors=True)
    sources = os.path.join(LATER_DIR, "sources")
    os.makedirs(sources)
    why = subprocess.run([IN_DEBIAN, "--check-ids"], capture_output=True, text=True, check=False)
    if why.returncode != 0:
        with open(LATER_SKIPPED, "w", encoding="utf-8") as f:
            f.write(f"no release system can be made here: {why.stderr.strip()}\n")
        print(f"skipped: {why.stderr.strip()}")
        sys.exit(SKIPPED)
    subprocess.run(["tar", "-xzf", SOURCE_ARCHIVE, "-C", sources, "--strip-components=1"], check=True)
    changelog = os.path.join(sources, "changelog")
    with open(changelog, encoding="utf-8") as f:
        text = f.read()
    # A minute later: apt takes no repository dated in its future.
    date = subprocess.run(["date", "-u", "-R", "-d", f"{changelog_field('Date')} + 1 minute"],
                          capture_output=True, text=True, check=True).stdout.strip()
    with open(changelog, "w", encoding="utf-8") as f:
        f.write(f"helloworld ({LATER_VERSION}) unstable; urgency=medium\n\n"
                "  * A later release, made by the tests.\n\n"
                f" -- {changelog_field('Maintainer')}  {date}\n\n{text}")
    archive = os.path.join(LATER_DIR, "sources.tar.gz")
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "release", "make.py"), "--source-archive", sources,
                    archive], check=True)
    release_build(archive, LATER_DIR)


SIGNED_DIR = os.environ.get("SIGNED_DIR", "")
SIGNING_KEY = os.path.join(SIGNED_DIR, "key.asc")
OTHER_KEY = os.path.join(SIGNED_DIR, "other-key.asc")
# A rebuilder's key, which has a passphrase, in a file of its own.
PASSPHRASE_KEY = os.path.join(SIGNED_DIR, "passphrase-key.asc")
PASSPHRASE_FILE = os.path.join(SIGNED_DIR, "passphrase")
SIGNED_RELEASE_DIR = os.path.join(SIGNED_DIR, "release", "release")
SIGNED_LATER_DIR = os.path.join(SIGNED_DIR, "later", "release")
OTHER_KEY_RELEASE_DIR = os.path.join(SIGNED_DIR, "other-key", "release")
# The maker's next key, and the release signed with both, as while a maker
# moves to a new key.
NEW_KEY = os.path.join(SIGNED_DIR, "new-key.asc")
TWO_KEYS_RELEASE_DIR = os.path.join(SIGNED_DIR, "two-keys", "release")
SIGN = os.path.join(SOURCE_DIR, "script", "sign")


def key_fingerprint(keyring):
    """The fingerprint of the one key in an OpenPGP keyring file."""
    # In a home of its own: of a secret key, gpg starts an agent.
    with gpg_home() as gpg:
        listing = subprocess.run([*gpg, "--show-keys", "--with-colons", keyring], capture_output=True, text=True,
                                 check=True).stdout
    return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))


@contextlib.contextmanager
def gpg_home():
    """gpg's command with a home of its own, removed afterwards."""
    with tempfile.TemporaryDirectory() as home:
        # Throw-away keys need no costly protection of their passphrase:
        # gpg's own count takes seconds a key.
        with open(os.path.join(home, "gpg-agent.conf"), "w", encoding="utf-8") as f:
            f.write("s2k-count 65536\n")
        try:
            yield ["gpg", "--homedir", home, "--batch", "--quiet"]
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)


def make_key(path, name, passphrase="", made_at=None, expires="never"):
    """A throw-away Ed25519 secret key, with the passphrase or none, in a
    file, made now or at the time made_at (seconds since the epoch), to
    expire as gpg takes it; its revocation certificate, which gpg makes
    with it, in revocation(path), ready to import."""
    with gpg_home() as gpg:
        unlock = ["--pinentry-mode", "loopback", "--passphrase", passphrase]
        at = ["--faked-system-time", f"{made_at}!"] if made_at else []
        subprocess.run([*gpg, *unlock, *at, "--quick-gen-key", f"{name} <tests@example.org>", "ed25519", "sign",
                        expires], check=True, capture_output=True)
        key = subprocess.run([*gpg, *unlock, "--armor", "--export-secret-keys"], check=True,
                             capture_output=True).stdout
        listing = subprocess.run([*gpg, "--with-colons", "--list-keys"], capture_output=True, text=True,
                                 check=True).stdout
        fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        home = gpg[gpg.index("--homedir") + 1]
        with open(os.path.join(home, "openpgp-revocs.d", f"{fingerprint}.rev"), encoding="utf-8") as f:
            # gpg puts a colon before its armor, so that it is not imported
            # by chance.
            certificate = f.read().replace(":-----BEGIN", "-----BEGIN")
    with open(path, "wb") as f:
        f.write(key)
    with open(revocation(path), "w", encoding="utf-8") as f:
        f.write(certificate)


def revocation(key_file):
    """The key's revocation certificate, as make_key keeps it."""
    return f"{key_file}.rev"


def public_keyring(path, *key_files):
    """A keyring file of the public keys of the key files, as gpg --export
    writes it."""
    with gpg_home() as gpg:
        for key in key_files:
            subprocess.run([*gpg, "--import", key], check=True, capture_output=True)
        keys = subprocess.run([*gpg, "--export"], check=True, capture_output=True).stdout
    with open(path, "wb") as f:
        f.write(keys)
    return path


def sign_copy(release, destination, *keys):
    """A copy of the release, alone, signed with the keys by script/sign."""
    os.makedirs(destination)
    shutil.copytree(release, os.path.join(destination, "release"))
    subprocess.run([SIGN, *(option for key in keys for option in ("--signing-key", key)),
                    os.path.join(destination, "release")], check=True, capture_output=True)


def make_signed_releases():
    shutil.rmtree(SIGNED_DIR, ignore_errors=True)
    os.makedirs(SIGNED_DIR)
    passphrase = "the tests' own passphrase"
    with open(PASSPHRASE_FILE, "w", encoding="utf-8") as f:
        f.write(f"{passphrase}\n")
    copies = [(RELEASE_DIR, os.path.dirname(SIGNED_RELEASE_DIR), SIGNING_KEY),
              (RELEASE_DIR, os.path.dirname(OTHER_KEY_RELEASE_DIR), OTHER_KEY),
              (RELEASE_DIR, os.path.dirname(TWO_KEYS_RELEASE_DIR), SIGNING_KEY, NEW_KEY)]
    if os.path.isdir(LATER_RELEASE_DIR):
        copies.append((LATER_RELEASE_DIR, os.path.dirname(SIGNED_LATER_DIR), SIGNING_KEY))
    # At once: the suites that boot the guests wait for this.
    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        list(pool.map(lambda key: make_key(*key), [(SIGNING_KEY, "helloworld tests"), (OTHER_KEY, "someone else"),
                                                    (PASSPHRASE_KEY, "a rebuilder", passphrase),
                                                    (NEW_KEY, "helloworld tests, the next key")]))
        list(pool.map(lambda copy: sign_copy(*copy), copies))


def unpack():
    """The fixture: the package and the tarball unpacked anew."""
    shutil.rmtree(UNPACKED_DIR, ignore_errors=True)
    os.makedirs(os.path.join(UNPACKED_DIR, "tarball"))
    subprocess.run(["dpkg-deb", "-x", DEB, DEB_PAYLOAD], check=True)
    subprocess.run(["tar", "-xf", TARBALL], cwd=os.path.join(UNPACKED_DIR, "tarball"), check=True)


# The status by which a suite tells CTest that it skipped tests.
SKIPPED = 77


def main(**options):
    """unittest's main, but that a run that skipped any test, and failed
    none, ends with SKIPPED, so that CTest's summary shows a skip where one
    was, not a pass. A test skips only where it applies but cannot run
    here; one that does not apply here is not defined here."""
    program = unittest.main(exit=False, **options)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        suite = os.path.basename(sys.argv[0]).removesuffix(".py")
        for test, reason in result.skipped:
            print(f"skipped: {test.id().replace('__main__', suite)}: {reason}")
        sys.exit(SKIPPED)


if __name__ == "__main__" and sys.argv[1:] == ["--unpack"]:
    unpack()
elif __name__ == "__main__" and sys.argv[1:] == ["--later-release"]:
    make_later_release()
elif __name__ == "__main__" and sys.argv[1:] == ["--signed-releases"]:
    make_signed_releases()
