"""The rules of trust: which signatures, and which rebuilders'
attestations, count.

gpgv judges each signature, and says so on its status lines: GOODSIG,
REVKEYSIG (the key is revoked), EXPKEYSIG (it has expired), EXPSIG (the
signature has), BADSIG, or ERRSIG and NO_PUBKEY (a key that the keyring
does not hold). gpg reads the keyrings and says since when a key is
revoked. A signature counts only when it is good and by a key in good
standing: never by a revoked key, whichever keyring that verify reads
holds its revocation (the one that came with the release, --maker-keyring,
--keyring: a revocation can only take trust away), nor by an expired one,
unless it was made before the key expired and the user allows that
(--allow-expired, to check an old release). Where sqv refuses a signature
for its key, so does this.

The maker's: each signature that apt and the README's checks read
(SHA256SUMS.asc, Release.gpg, InRelease) must hold one that counts, by a
key of --maker-keyring (the maker's keys as the user holds them) or else
of the keyring that came with the release, and, with --key (any number of
them), by a key that --key names; a subkey's fingerprint stands for its
primary key. Signatures by other keys beside it are named, not counted:
a maker who moves to a new key signs with both for a while. A bad
signature anywhere fails, as apt fails it.

A rebuilder's attestation counts when a signature of it counts, by a key
of the user's keyring that did not sign the release (the maker's word is
not a rebuilder's), and it names exactly the release's shipped files and
their digests; one key's attestations count once. Every other file is
named with the reason, and not counted: the check fails only when fewer
than the required number count, so that no one file added to a shared
directory can make it fail."""

import collections
import datetime
import os
import re
import stat
import subprocess
import sys
import tempfile

import make
from records import ATTESTATION_SUFFIX, SIGNATURE_SUFFIX, ChecksumsError, fail, read_checksums, same_bytes

FINGERPRINT = re.compile(r"[0-9A-F]{40}|[0-9A-F]{64}")
KEY_ID = re.compile(r"[0-9A-F]{8}|[0-9A-F]{16}")
WHOLE_FINGERPRINT = "give the key's whole fingerprint, 40 hex digits, as gpg --fingerprint shows it"
UNKNOWN_KEY = "by a key that the keyring does not hold"
# The class of a signature that revokes a primary key, and a subkey.
KEY_REVOCATION, SUBKEY_REVOCATION = "20", "28"


def fingerprint_of(text):
    """A fingerprint as --key takes it: in either case, its groups apart
    or not (spaces, tabs), with 0x before it or not; a ValueError says why
    another is not one."""
    compact = re.sub(r"[ \t]", "", text).upper().removeprefix("0X")
    if FINGERPRINT.fullmatch(compact):
        return compact
    if KEY_ID.fullmatch(compact):
        raise ValueError(f"--key {text} is a key id, not a whole fingerprint, which alone names one key: "
                         f"{WHOLE_FINGERPRINT}")
    raise ValueError(f"--key {text} is no fingerprint: {WHOLE_FINGERPRINT}")


def when(timestamp):
    return datetime.datetime.fromtimestamp(int(timestamp), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Keys:
    """Keyring files, read by gpg into a home of its own: which primary key
    each fingerprint (a primary key's or a subkey's) belongs to, and since
    when each is revoked, with the revocations that any of them holds."""

    def __init__(self, work):
        self.home = os.path.join(work, "gnupg")
        os.makedirs(self.home, 0o700, exist_ok=True)
        self.gpg = ["gpg", "--homedir", self.home, "--batch", "--quiet", "--no-permission-warning"]
        self.primary, self.revoked = {}, {}
        self.work = work

    def read(self, path, what):
        """Reads the keyring file (armored or not); returns its primary
        keys' fingerprints, or refuses, in one line, a file of none."""
        shown = subprocess.run([*self.gpg, "--with-colons", "--show-keys", path], capture_output=True, text=True,
                               check=False)
        records = [line.split(":") for line in shown.stdout.splitlines()]
        # Each primary key's fingerprint is on the line after its own.
        primaries = [fields[9] for before, fields in zip(records, records[1:])
                     if before[0] == "pub" and fields[0] == "fpr"]
        if not primaries:
            said = [line for line in shown.stderr.splitlines() if line.strip()]
            fail(f"{what} holds no OpenPGP key that gpg can read"
                 f"{': ' + said[-1].removeprefix('gpg: ') if said else ''}")
        subprocess.run([*self.gpg, "--import", path], capture_output=True, check=False)
        self.primary, self.revoked = {}, {}
        listing = subprocess.run([*self.gpg, "--with-colons", "--fixed-list-mode", "--list-sigs"],
                                 capture_output=True, text=True, check=False).stdout
        # The key whose fingerprint came last (the primary or a subkey),
        # which a revocation after it is of.
        primary = key = owner = None
        for line in listing.splitlines():
            fields = line.split(":")
            if fields[0] in ("pub", "sub"):
                owner = fields[0]
            elif fields[0] == "fpr" and owner:
                if owner == "pub":
                    primary = fields[9]
                key = fields[9]
                self.primary[key] = primary
                owner = None
            elif fields[0] == "rev" and fields[10][:2] in (KEY_REVOCATION, SUBKEY_REVOCATION):
                revoked = primary if fields[10][:2] == KEY_REVOCATION else key
                self.revoked[revoked] = min(self.revoked.get(revoked, int(fields[5])), int(fields[5]))
        gpgconf_kill(self.home)
        return set(primaries)

    def primary_of(self, fingerprint):
        return self.primary.get(fingerprint, fingerprint)

    def keyring(self, primaries, name):
        """The keys, with every revocation read, as the one keyring file
        that gpgv reads (which takes no armor)."""
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(subprocess.run([*self.gpg, "--export", *sorted(primaries)], capture_output=True,
                                   check=False).stdout)
        gpgconf_kill(self.home)
        return path

    def revoked_on(self, key, primary):
        """Since when the signing key, or its primary key, is revoked, as
        words after the primary key's fingerprint."""
        if primary in self.revoked:
            return f"was revoked on {when(self.revoked[primary])}"
        if key in self.revoked:
            return f"(its signing subkey {key}) was revoked on {when(self.revoked[key])}"
        return "was revoked"


def gpgconf_kill(home):
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True, check=False)


# One signature as gpgv judged it: its verdict (GOODSIG, REVKEYSIG, ...),
# the key that made it and that key's primary key, when it was made, when
# the key expired (for EXPKEYSIG) or the signature did (EXPSIG).
Signature = collections.namedtuple("Signature", "verdict key primary made expired")


def gpgv(keyring, signature, data=None, output=None):
    """gpgv's run on a signature, with the keyring (an absolute path, which
    gpgv does not look for in ~/.gnupg)."""
    return subprocess.run(["gpgv", "--status-fd", "1", "--keyring", os.path.abspath(keyring),
                           *(["--output", output] if output else []), signature, *([data] if data else [])],
                          capture_output=True, text=True, check=False)


def signatures(result):
    """Each signature of a gpgv run."""
    found = []
    for block in re.split(r"^\[GNUPG:\] NEWSIG\b.*$", result.stdout, flags=re.M)[1:]:
        status = {}
        for keyword, rest in re.findall(r"^\[GNUPG:\] (\S+) ?(.*)$", block, re.M):
            status.setdefault(keyword, rest.split())
        verdict = next((keyword for keyword in ("BADSIG", "REVKEYSIG", "EXPKEYSIG", "EXPSIG", "GOODSIG", "ERRSIG")
                        if keyword in status), "ERRSIG")
        if "VALIDSIG" in status:
            valid = status["VALIDSIG"]
            found.append(Signature(verdict, valid[0], valid[-1], valid[2],
                                   (status.get("KEYEXPIRED") or [None])[0] if verdict == "EXPKEYSIG" else valid[3]))
        else:
            key = status["ERRSIG"][-1] if "ERRSIG" in status else (status.get("BADSIG") or ["a key"])[0]
            found.append(Signature("NO_PUBKEY" if "NO_PUBKEY" in status else verdict, key, None, None, None))
    return found


def standing(signature, keys, allow_expired):
    """None where the signature counts; else why it does not."""
    key = signature.primary or signature.key
    if signature.verdict == "GOODSIG":
        return None
    if signature.verdict == "REVKEYSIG":
        return f"the key {key} {keys.revoked_on(signature.key, signature.primary)}"
    if signature.verdict == "EXPKEYSIG":
        if not signature.expired:
            return f"the key {key} has expired"
        expired = when(signature.expired)
        if int(signature.made) < int(signature.expired):
            if allow_expired:
                return None
            return (f"the key {key} expired on {expired} (the signature was made before then, on "
                    f"{when(signature.made)}: --allow-expired takes it, to check an old release)")
        return f"the key {key} expired on {expired}, before it made this signature on {when(signature.made)}"
    if signature.verdict == "EXPSIG":
        return f"the signature by the key {key} expired on {when(signature.expired)}"
    if signature.verdict == "NO_PUBKEY":
        return UNKNOWN_KEY
    return "bad signature"


def check_signatures(release, package, names, pinned, maker_keyring, allow_expired, revocations=()):
    """Each signature that apt and the README's checks read must hold one
    that counts by the maker's key (see above); says where the release is
    not signed. Returns the primary keys that made the release's good
    signatures, whether they count or not."""
    signed = make.signed_files(package)
    present = [name for name in signed.values() if os.path.exists(os.path.join(release, name))]
    if not present:
        if pinned:
            fail(f"the release is not signed, though --key names the key {', '.join(pinned)}")
        print("verify: the release is not signed: its files are checked against its SHA256SUMS alone",
              file=sys.stderr)
        return set()
    if len(present) != len(signed):
        fail(f"the release is signed in part: {', '.join(sorted(set(signed.values()) - set(present)))} missing")
    repository_release = make.repository_release()
    if repository_release not in names:
        fail(f"{make.CHECKSUMS} names no {repository_release}, which the signatures sign")
    with tempfile.TemporaryDirectory() as work:
        keys = Keys(work)
        shipped = os.path.join(release, signed["keyring"])
        shipped = keys.read(shipped, f"{shipped}, the keyring that came with the release,")
        held = keys.read(maker_keyring, f"--maker-keyring {maker_keyring}") if maker_keyring else shipped
        for path in revocations:
            keys.read(path, f"--keyring {path}")
        pinned = {keys.primary_of(fingerprint) for fingerprint in pinned}
        keyring = keys.keyring(held, "maker.gpg")
        checks = ((signed["checksums_signature"], make.CHECKSUMS), (signed["release_signature"], repository_release),
                  (signed["inrelease"], None))
        counted, signers, bad, uncounted, reasons = set(), set(), [], [], {}
        for signature, data in checks:
            content = os.path.join(work, "content")
            result = gpgv(keyring, os.path.join(release, signature), data and os.path.join(release, data), content)
            found = signatures(result)
            signers |= {each.primary for each in found if each.primary}
            counts = []
            for each in found:
                why = standing(each, keys, allow_expired)
                if why is None and pinned and each.primary not in pinned:
                    why = f"by the key {each.primary}, which --key does not name"
                if why is None:
                    counts.append(each)
                    if each.verdict == "EXPKEYSIG":
                        print(f"verify: {signature}: made on {when(each.made)}, before the key {each.primary} "
                              f"expired on {when(each.expired)}: taken, as --allow-expired says", file=sys.stderr)
                elif each.verdict != "BADSIG":
                    print(f"verify: {signature}: {why}: not counted", file=sys.stderr)
                    reasons.setdefault(why, []).append(signature)
            if any(each.verdict == "BADSIG" for each in found) or not any(each.primary for each in found):
                print(f"{signature}: bad signature", flush=True)
                print(result.stderr.rstrip(), file=sys.stderr)
                bad.append(signature)
            elif not counts:
                print(f"{signature}: no signature that counts", flush=True)
                uncounted.append(signature)
            elif not data and not same_bytes(content, os.path.join(release, repository_release)):
                # apt takes InRelease in place of the Release beside it.
                print(f"{signature}: good signature, but of another Release than {repository_release}", flush=True)
                bad.append(signature)
            else:
                print(f"{signature}: good signature", flush=True)
                counted |= {each.primary for each in counts}
    if bad:
        fail(f"bad signatures: {', '.join(bad)}")
    if uncounted:
        # Good signatures, all by keys that --key does not name.
        standing_reasons = {reason for reason in reasons if "which --key does not name" not in reason
                            and reason != UNKNOWN_KEY}
        if pinned and not counted and not standing_reasons:
            fail(f"signed with the key {', '.join(sorted(signers))}, not with {', '.join(sorted(pinned))}, "
                 f"the key{'s' if len(pinned) > 1 else ''} that --key names")
        fail(f"no signature that counts in {', '.join(uncounted)}: "
             f"{'; '.join(reason for reason in reasons if set(reasons[reason]) & set(uncounted))}")
    keys_text = f"the key{'s' if len(counted) > 1 else ''} {', '.join(sorted(counted))}"
    if pinned:
        print(f"verify: signed with {keys_text}, the one{'s' if len(counted) > 1 else ''} that --key names",
              file=sys.stderr)
    elif maker_keyring:
        print(f"verify: signed with {keys_text} of {maker_keyring}, which --maker-keyring names", file=sys.stderr)
    else:
        print(f"verify: signed with {keys_text} of {signed['keyring']}, which came with the release: "
              "compare this fingerprint with the one that its maker publishes elsewhere, and give that one to "
              "script/verify --key FINGERPRINT to have it checked", file=sys.stderr)
    return signers


def attestation_names(directory):
    """The attestations and their signatures in the directory's tree, each
    named by its path below the directory."""
    found = set()
    for root, _, files in os.walk(directory):
        for name in files:
            if name.endswith((ATTESTATION_SUFFIX, ATTESTATION_SUFFIX + SIGNATURE_SUFFIX)):
                found.add(os.path.relpath(os.path.join(root, name), directory))
    return found


def read_whole(path):
    """The bytes of a regular file, or why they cannot be read."""
    try:
        with open(path, "rb", opener=lambda name, flags: os.open(name, flags | os.O_NONBLOCK)) as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None, "not a regular file"
            return f.read(), None
    except OSError as error:
        return None, f"cannot be read: {error.strerror}"


def check_attestations(directory, keyring_file, required, shipped, release_signers, allow_expired, revocations=()):
    """At least the required number of the tree's attestations count (see
    above); "NAME: attested by the key FINGERPRINT", or why it is not
    counted, for each."""
    if not os.path.isdir(directory):
        fail(f"--attestations {directory} is not a directory")
    names = attestation_names(directory)
    attestations = sorted({name.removesuffix(SIGNATURE_SUFFIX) for name in names})
    counted, refused = {}, []
    with tempfile.TemporaryDirectory() as work:
        keys = Keys(work)
        held = keys.read(keyring_file, f"--keyring {keyring_file}")
        for path in revocations:
            keys.read(path, f"the maker's keyring {path}")
        keyring = keys.keyring(held, "rebuilders.gpg")
        for name in attestations:
            why, fingerprint = attestation_standing(directory, name, names, work, keys, keyring, shipped,
                                                    release_signers, allow_expired)
            if why is None and fingerprint in counted:
                print(f"{name}: by the key {fingerprint}, as {counted[fingerprint]}: counted once", flush=True)
            elif why is None:
                counted[fingerprint] = name
                print(f"{name}: attested by the key {fingerprint}", flush=True)
            else:
                print(f"{name}: {why}: not counted", flush=True)
                refused.append(f"{name}: {why}")
    verdict = (f"{len(counted)} attestation{'s' if len(counted) != 1 else ''} by "
               f"{'distinct keys' if len(counted) != 1 else 'a key'} of {keyring_file} "
               f"name{'s' if len(counted) == 1 else ''} the release's files and digests, of the {required} required")
    if len(counted) < required:
        fail(verdict + (f"; not counted: {'; '.join(refused)}" if refused else ""))
    print(f"verify: {verdict}{f' ({len(refused)} not counted, above)' if refused else ''}", file=sys.stderr)


def attestation_standing(directory, name, names, work, keys, keyring, shipped, release_signers, allow_expired):
    """(None, the key) for an attestation that counts, once; else (why
    not, None)."""
    if name not in names or name + SIGNATURE_SUFFIX not in names:
        return ("no signature" if name in names else "a signature of no attestation"), None
    copies = []
    for path in (name, name + SIGNATURE_SUFFIX):
        data, why = read_whole(os.path.join(directory, path))
        if why:
            return (why if path == name else f"its signature {why}"), None
        copies.append(os.path.join(work, f"attestation{len(copies)}"))
        with open(copies[-1], "wb") as f:
            f.write(data)
    result = gpgv(keyring, copies[1], copies[0])
    found = signatures(result)
    if not found:
        said = [line for line in result.stderr.splitlines() if line.strip()]
        return f"no signature that gpgv reads{': ' + said[0].removeprefix('gpgv: ') if said else ''}", None
    reasons = []
    for signature in found:
        why = standing(signature, keys, allow_expired)
        if why is None:
            fingerprint = signature.primary
            break
        reasons.append(why)
    else:
        return "; ".join(dict.fromkeys(reasons)), None
    try:
        attested = set(read_checksums(copies[0]))
    except ChecksumsError as error:
        return f"by the key {fingerprint}, and not read: {error}", None
    if attested != shipped:
        others = sorted({entry[0] for entry in attested ^ shipped})
        return f"by the key {fingerprint}, of other files or digests than the release's: {', '.join(others)}", None
    if fingerprint in release_signers:
        return f"by the key {fingerprint}, which signed the release: the maker's, not a rebuilder's", None
    return None, fingerprint
