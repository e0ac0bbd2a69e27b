"""Signs a release that was made, and tested, unsigned, with its maker's
OpenPGP key, or keys (a maker who moves to a new key signs with the old
and the new for a while): a step after the reproducible build, which adds files and
changes none, so that the others are the same with or without a key. It
adds the repository's Release clearsigned and signed apart (apt reads
either), SHA256SUMS signed apart, and the public keys, for apt's
Signed-By, gpgv and sqv; each signed file holds a signature by each key.
What it needs to know of the release comes from the release's own files
(its SHA256SUMS, its .buildinfo), so that a copy of its directory is
signed anywhere, alone. Every signature is made with SHA-512.

The key is checked, and unlocked, before anything is built or signed
(script/package checks it before its build, script/verify before its
rebuild): each file must hold one secret key, each of whose keys that may
sign is one that Debian 13's apt takes (RSA of 2048 bits or more, EdDSA,
ECDSA), and a trial signature must succeed. A key with a passphrase is
unlocked with the passphrase in a file (gpg's loopback; one file serves
every key), or else by gpg's own prompt on the terminal, once a key; with
neither, it is refused at once. The secret keys are read into a keyring of gpg's in a new directory, whose
agent keeps the passphrase for as long as the build takes, and which is
removed after signing; nothing of it but the public key is written
anywhere else.

Usage: sign.py check KEY_FILE... [--passphrase-file FILE]
         prints the directory of the new keyring, and the keys'
         fingerprints on standard error
       sign.py sign KEYRING RELEASE_DIR [PASSPHRASE_FILE]
         prints the names of the files it adds, one a line, and removes
         the keyring
       sign.py discard KEYRING
         removes the keyring, if it is there
"""

import contextlib
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import make
import records

# gpg's numbers of the public-key algorithms that may sign a release.
RSA, EDDSA, ECDSA = "1", "22", "19"
MINIMUM_RSA_BITS = 2048
# gpg's error code for a passphrase that it may not ask for.
NO_PINENTRY = 85
# How long the keyring's agent keeps a passphrase: longer than any build.
CACHE_SECONDS = 86400


class SigningError(Exception):
    pass


def gpg_failure(result):
    """gpg's own words for what failed, in one line."""
    lines = [line for line in result.stderr.decode(errors="replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else f"status {result.returncode}"


class Keyring:
    """A keyring of gpg's in a directory of its own, with the one secret
    key that signs."""

    def __init__(self, home, passphrase_file=None):
        self.home = home
        self.gpg = ["gpg", "--homedir", home, "--no-permission-warning", "--quiet", "--batch"]
        # The passphrase from a file, or else from gpg's prompt (pinentry)
        # on the terminal of standard input, which the agent keeps.
        self.unlock = (["--pinentry-mode", "loopback", "--passphrase-file", os.path.abspath(passphrase_file)]
                       if passphrase_file else [])
        self.env = dict(os.environ)
        if os.isatty(0):
            self.env["GPG_TTY"] = os.ttyname(0)

    def run(self, *arguments, unlock=()):
        return subprocess.run([*self.gpg, *unlock, *arguments], capture_output=True, env=self.env, check=False)

    def listing(self):
        return self.run("--with-colons", "--list-secret-keys").stdout.decode().splitlines()

    def fingerprints(self):
        """The secret primary keys' fingerprints, each on the line after
        its key's."""
        listing = [line.split(":") for line in self.listing()]
        fingerprints = [fields[9] for before, fields in zip(listing, listing[1:])
                        if before[0] == "sec" and fields[0] == "fpr"]
        if not fingerprints:
            raise SigningError(f"no signing key in {self.home}: sign.py check makes that keyring")
        return fingerprints

    def fingerprint(self):
        return self.fingerprints()[0]

    def user_id(self):
        return next((line.split(":")[9] for line in self.listing() if line.startswith("uid:")), "")

    def sign(self, data, output, *how):
        """Signs the file data into output with each key, as how says
        (--clearsign, or --armor --detach-sign), with SHA-512."""
        users = [option for fingerprint in self.fingerprints() for option in ("--local-user", fingerprint)]
        result = self.run(*users, "--digest-algo", "SHA512", "--yes", *how,
                          "--output", output, data, unlock=self.unlock)
        if result.returncode != 0:
            raise SigningError(f"signing {os.path.basename(data)} failed: {gpg_failure(result)}")

    def export(self, output):
        """The public keys alone, as apt's Signed-By and gpgv take them."""
        result = self.run("--export", "--export-options", "export-minimal", *self.fingerprints())
        with open(output, "wb") as f:
            f.write(result.stdout)

    def discard(self):
        # Whole: a signal that comes meanwhile waits until the keyring is
        # gone.
        ending = {signal.SIGHUP, signal.SIGTERM, signal.SIGINT}
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, ending)
        try:
            self._discard()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _discard(self):
        # The agent's prompt, whose terminal went away under it (a hang-up),
        # spins until its own time-out and outlives the agent: it is ended
        # first.
        with contextlib.suppress(subprocess.TimeoutExpired):
            agent = subprocess.run(["gpg-connect-agent", "--homedir", self.home, "--no-autostart", "GETINFO pid",
                                    "/bye"], capture_output=True, text=True, timeout=30, check=False)
            found = re.search(r"^D (\d+)$", agent.stdout, re.M)
            for child in children(int(found.group(1))) if found else ():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGTERM)
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], capture_output=True, check=False)
        shutil.rmtree(self.home, ignore_errors=True)


def children(parent):
    """The processes whose parent is the process parent."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        with contextlib.suppress(OSError, IndexError, ValueError):
            with open(stat, encoding="utf-8", errors="replace") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    found.append(int(stat.split("/")[2]))
    return found


def check_signing_keys(listing):
    """Refuses a keyring that does not hold one secret key, each of whose
    keys that may sign (the primary key or a subkey: gpg takes the
    newest) is one that may sign a release."""
    primaries = [line for line in listing if line.startswith("sec:")]
    if len(primaries) != 1:
        raise SigningError(f"must hold one secret key, not {len(primaries)}")
    signers = [fields for fields in (line.split(":") for line in listing if line.startswith(("sec:", "ssb:")))
               if "s" in fields[11]]
    if not signers:
        raise SigningError("holds a secret key that cannot sign")
    for fields in signers:
        bits, algorithm = fields[2], fields[3]
        if algorithm not in (RSA, EDDSA, ECDSA) or algorithm == RSA and int(bits) < MINIMUM_RSA_BITS:
            raise SigningError(f"holds a signing key of gpg's algorithm {algorithm}, {bits} bits, which Debian's apt "
                               "refuses: make an Ed25519 one (CONTRIBUTING.md says how)")


def check_readable(key_files, passphrase_file=None):
    """Each key file and the passphrase file, tried by opening them: one
    wording wherever one cannot be read."""
    for what, path in [*(("signing key", key) for key in key_files), ("passphrase file", passphrase_file)]:
        try:
            if path:
                with open(path, "rb"):
                    pass
        except OSError:
            raise SigningError(f"cannot read the {what} {path}") from None
        if path and not os.path.isfile(path):
            raise SigningError(f"cannot read the {what} {path}")


def prepare(key_files, passphrase_file=None):
    """A new keyring with the key of each file, checked and unlocked."""
    check_readable(key_files, passphrase_file)
    home = tempfile.mkdtemp(prefix="helloworld-signing.")
    keyring = Keyring(home, passphrase_file)
    try:
        with open(os.path.join(home, "gpg-agent.conf"), "w", encoding="utf-8") as f:
            f.write(f"default-cache-ttl {CACHE_SECONDS}\nmax-cache-ttl {CACHE_SECONDS}\n")
        for key_file in key_files:
            try:
                check_key(keyring, key_file)
            except SigningError as error:
                raise SigningError(f"{key_file} {error}") from None
        return keyring
    except BaseException:
        keyring.discard()
        raise


def check_key(keyring, key_file):
    if os.path.getsize(key_file) == 0:
        raise SigningError("is empty: give a file of one OpenPGP secret key (gpg --export-secret-keys --armor)")
    shown = keyring.run("--with-colons", "--show-keys", key_file).stdout.decode().splitlines()
    if not any(line.startswith("sec:") for line in shown):
        if any(line.startswith("pub:") for line in shown):
            raise SigningError("holds a public key alone, which cannot sign: give the secret key "
                               "(gpg --export-secret-keys --armor)")
        raise SigningError("is not an OpenPGP key: give a file of one secret key (gpg --export-secret-keys --armor)")
    check_signing_keys(shown)
    fingerprint = next(fields[9] for before, fields in zip(shown, (line.split(":") for line in shown[1:]))
                       if before.startswith("sec:") and fields[0] == "fpr")
    if fingerprint in keyring.run("--with-colons", "--list-secret-keys").stdout.decode():
        raise SigningError(f"holds the key {fingerprint} again")
    keyring.run("--import", key_file)
    # A trial signature, which needs the key unlocked; without a passphrase
    # file, first one that may not ask for one, to tell whether it needs one.
    trial = os.path.join(keyring.home, "trial")
    with open(trial, "wb"):
        pass
    sign = ["--local-user", fingerprint, "--digest-algo", "SHA512", "--yes", "--status-fd", "1",
            "--detach-sign", "--output", f"{trial}.sig", trial]
    result = keyring.run(*sign, unlock=keyring.unlock or ["--pinentry-mode", "error"])
    codes = re.findall(r"^\[GNUPG:\] (?:FAILURE|ERROR) \S+ (\d+)$", result.stdout.decode(), re.M)
    if result.returncode != 0 and not keyring.unlock and any(int(code) & 0xFFFF == NO_PINENTRY for code in codes):
        if "GPG_TTY" not in keyring.env:
            raise SigningError(f"holds the key {fingerprint}, which needs its passphrase, and there is no "
                               "terminal to ask for it on: give it in a file with --passphrase-file FILE")
        result = keyring.run(*sign)
    if result.returncode != 0:
        raise SigningError(f"holds the key {fingerprint}, which cannot sign here: {gpg_failure(result)}")


def signed_files(release_dir):
    """The files that signing adds to the release, by role, as its own
    files name them: its .buildinfo names the package."""
    try:
        names = [name for name, _ in records.read_checksums(os.path.join(release_dir, make.CHECKSUMS))]
    except (OSError, records.ChecksumsError) as error:
        raise SigningError(f"{release_dir} holds no {make.CHECKSUMS} that names a release's files: {error}") from None
    buildinfo = [name for name in names if name.endswith(make.BUILDINFO_SUFFIX)]
    if len(buildinfo) != 1 or make.repository_release() not in names:
        raise SigningError(f"the {make.CHECKSUMS} of {release_dir} names no one *{make.BUILDINFO_SUFFIX} and "
                           f"{make.repository_release()}: give the directory of a release that script/package made")
    return make.signed_files(records.read_buildinfo(os.path.join(release_dir, buildinfo[0])).get("Source", ""))


def sign(keyring, release_dir):
    """Signs the release; returns the names of the files it added."""
    files = signed_files(release_dir)
    checksums = os.path.join(release_dir, make.CHECKSUMS)
    # A signature says that these are the files: they must be.
    check = subprocess.run(["sha256sum", "--strict", "--quiet", "-c", make.CHECKSUMS], cwd=release_dir,
                           capture_output=True, text=True, check=False)
    if check.returncode != 0:
        raise SigningError(f"the files of {release_dir} do not match its {make.CHECKSUMS}, which would be "
                           f"signed: {check.stdout.strip().splitlines()[0] if check.stdout.strip() else check.stderr.strip()}")
    for name in records.unnamed_files(release_dir, [name for name, _ in records.read_checksums(checksums)],
                                      files.values()):
        print(f"sign: {name}: not named by {make.CHECKSUMS}, not signed", file=sys.stderr)
    signed = {role: os.path.join(release_dir, name) for role, name in files.items()}
    release = os.path.join(release_dir, make.repository_release())
    try:
        keyring.sign(release, signed["inrelease"], "--clearsign")
        keyring.sign(release, signed["release_signature"], "--armor", "--detach-sign")
        keyring.sign(checksums, signed["checksums_signature"], "--armor", "--detach-sign")
        keyring.export(signed["keyring"])
    except BaseException:
        # A signing that fails half-way leaves none of its files.
        for path in signed.values():
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        raise
    return sorted(files.values())


def end_through_cleanups_on_signals():
    """A hang-up, a TERM or Ctrl-C ends this process through its finally
    blocks, which take away the keyring, its copy of the secret key, and
    its agent, rather than leaving them in TMPDIR. A signal that the
    caller ignores (nohup, a background job's Ctrl-C, a cleanup's trap)
    stays ignored, and so does any signal after the first, which would cut
    the cleanups short."""
    def end(number, frame):
        for later in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            signal.signal(later, signal.SIG_IGN)
        sys.exit(128 + number)
    for number in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
        if signal.getsignal(number) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(number, end)


def main(arguments):
    command, operands = (arguments[0], arguments[1:]) if arguments else ("", [])
    passphrase = None
    if command == "check" and operands[-2:-1] == ["--passphrase-file"]:
        operands, passphrase = operands[:-2], operands[-1]
    if command == "check" and operands:
        keyring = prepare(operands, passphrase)
        print(keyring.home)
        fingerprints = keyring.fingerprints()
        print(f"sign: the key{'s' if len(fingerprints) > 1 else ''} {', '.join(fingerprints)} "
              f"{'are' if len(fingerprints) > 1 else 'is'} ready to sign", file=sys.stderr)
    elif command == "sign" and len(operands) in (2, 3):
        keyring = Keyring(operands[0], *operands[2:])
        try:
            fingerprints = keyring.fingerprints()
            print("\n".join(sign(keyring, operands[1])))
            print(f"sign: signed with the key{'s' if len(fingerprints) > 1 else ''} {', '.join(fingerprints)}",
                  file=sys.stderr)
        finally:
            keyring.discard()
    elif command == "discard" and len(operands) == 1:
        Keyring(operands[0]).discard()
    else:
        sys.exit(__doc__[__doc__.index("Usage:"):].rstrip())


if __name__ == "__main__":
    end_through_cleanups_on_signals()
    try:
        main(sys.argv[1:])
    except SigningError as error:
        sys.exit(f"sign: {error}")
