"""session.py COMMAND [ARGUMENT...]: runs the command as a session of its
own, with a TMPDIR of its own under the caller's (within a session
already, that session's), and exits with its status. script/test and
script/package run their build and tests so.

Ended by SIGINT, SIGTERM or SIGHUP, it passes SIGINT (Ctrl-C, which the
tests and the commands they run end through their cleanups on) to the
whole session, gives it a minute to end, then kills what is left of it
and any process whose environment names the session (one that made a
session of its own); its status is then 128 and the signal's number.
The TMPDIR goes on every end, with whatever the ended tests left in it."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRACE_SECONDS = 60
# The TMPDIR of the session that a process is in, and the names of the
# sessions it is in, the outermost first.
SESSION_TMPDIR = "HELLOWORLD_SESSION_TMPDIR"
SESSIONS = "HELLOWORLD_SESSIONS"


class Ended(Exception):
    pass


def of_session(name):
    """The processes whose environment names the session among theirs."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                variables = f.read().split(b"\0")
        except OSError:
            continue
        if any(name in variable.split(b"=", 1)[1].split() for variable in variables
               if variable.startswith(SESSIONS.encode() + b"=")):
            found.append(int(pid))
    return found


def end(child, name):
    """Ends the session whole: Ctrl-C first, then a kill."""
    def alive():
        try:
            os.killpg(child.pid, 0)
            return True
        except ProcessLookupError:
            return child.poll() is None

    try:
        os.killpg(child.pid, signal.SIGINT)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + GRACE_SECONDS
    while alive() and time.monotonic() < deadline:
        child.poll()
        time.sleep(0.1)
    for _ in range(10):
        left = of_session(name)
        try:
            os.killpg(child.pid, signal.SIGKILL)
            left.append(child.pid)
        except ProcessLookupError:
            pass
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    child.wait()


def as_on_a_terminal():
    """In the child: Ctrl-C ends it, as it would at a terminal, though a
    shell's background job, as this is, ignores it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)


def main(command):
    def take(number, frame):
        for later in ENDING:
            signal.signal(later, signal.SIG_IGN)
        raise Ended(number)

    for number in ENDING:
        # One that the caller ignores (nohup, a background job's Ctrl-C)
        # stays ignored.
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, take)
    temporary = child = None
    try:
        # Blocked until the child is known, so that none is left unended;
        # unblocked in the child.
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
        if os.environ.get(SESSION_TMPDIR, "") == os.environ.get("TMPDIR"):
            # In a session already (a test that runs script/test): the
            # outer one's TMPDIR, which it removes; one deeper would make
            # paths of gpg's sockets too long.
            directory = os.environ["TMPDIR"]
        else:
            temporary = directory = tempfile.mkdtemp(prefix="helloworld-")
            # Root's tests build as nobody too, in directories of their
            # own under TMPDIR.
            if os.geteuid() == 0:
                os.chmod(temporary, 0o755)
        name = f"{os.getpid()}.{time.time_ns()}"
        # Descriptors beyond the three, such as the guests' progress on 3,
        # pass on.
        child = subprocess.Popen(command, start_new_session=True, close_fds=False, preexec_fn=as_on_a_terminal,
                                 env={**os.environ, "TMPDIR": directory, SESSION_TMPDIR: directory,
                                      SESSIONS: f"{os.environ.get(SESSIONS, '')} {name}".strip()})
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)
        status = child.wait()
        return 128 - status if status < 0 else status
    except Ended as ended:
        if child:
            end(child, name.encode())
        return 128 + ended.args[0]
    finally:
        # Whole, whatever comes meanwhile.
        for number in ENDING:
            signal.signal(number, signal.SIG_IGN)
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) if len(sys.argv) > 1 else "usage: session.py COMMAND [ARGUMENT...]")
