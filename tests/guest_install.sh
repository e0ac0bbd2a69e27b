#!/bin/sh
# Run in the Debian guests, as root: checks the release in /release (signed
# with the tests' key) and its signature, and installs it with the README's
# own commands (/readme, one file a code block); runs the driver's table on
# the installed program and counts its start-up beside the floor's
# (/bench/floor), installs the package again, purges it, installs it with
# apt, unpacks the tarball; installs it from the release's apt repository,
# upgrades it to the later release's (/later) and removes it,
# and has apt refuse a changed repository and one signed with another key
# (/other-key); installs it from the repository of the release signed with
# the maker's old and new keys (/two-keys), with either key alone in
# Signed-By (/two-keys/old, /two-keys/new); runs the container image's bundle for this platform
# (/bundle) with crun, and the image with podman. Each step is reported on
# the console for the host to check.
#
# On a CPU that runs no 32-bit code, the 32-bit driver cannot be /init:
# there this script is /init, and after the README's check it only tries to
# install the package, which refuses such a CPU, with dpkg and with apt, in
# French too, and as an upgrade of an older helloworld.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# As /init, the console's devices and the begin line that the driver would
# have printed.
if [ "$$" -eq 1 ]; then
    mount -t devtmpfs devtmpfs /dev
    echo "helloworld-guest: begin release=$(uname -r) machine=$(uname -m)"
fi

# What the unpacked system lacks that a booted one has, the clock among
# them: the raspi0 board has none, and tar warns of files from the future.
mkdir -p /proc /sys /run /dev/pts /dev/shm /var/tmp /var/lib/apt/lists/partial \
    /var/cache/apt/archives/partial
chmod 1777 /var/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# podman on an initramfs: its root is a tmpfs, where overlay does not
# work and pivot_root cannot, and the kernel's bridge module is not there.
mkdir -p /etc/containers
cat >/etc/containers/storage.conf <<'EOF'
[storage]
driver = "vfs"
runroot = "/run/containers/storage"
graphroot = "/var/lib/containers/storage"
EOF
cat >/etc/containers/containers.conf <<'EOF'
[containers]
netns = "none"

[engine]
no_pivot_root = true

[network]
network_backend = "netavark"
EOF
date -u -s "@$(cat /host-time)" >/dev/null
# apt drops its privileges to _apt, whom base-passwd's scripts, which were
# never run here, would have added.
case $(cat /etc/passwd 2>/dev/null) in
    *_apt:*) ;;
    *) echo '_apt:x:42:65534::/nonexistent:/usr/sbin/nologin' >>/etc/passwd ;;
esac
chown _apt /var/lib/apt/lists/partial /var/cache/apt/archives/partial

# step NAME COMMAND...: runs the command without input and reports its exit
# status and its output, base64-encoded on one line.
step() {
    name=$1
    shift
    "$@" </dev/null >/tmp/output 2>&1
    status=$?
    echo "helloworld-guest: step $name status=$status output=$(base64 -w0 /tmp/output)"
}

# Every path but dpkg's and apt's own records, and the mounts.
paths() {
    find / -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache/apt \
        -o -path /var/log \) -prune -o -print | sort
}

end() {
    echo "helloworld-guest: end"
    if [ "$$" -eq 1 ]; then
        sync
        echo b >/proc/sysrq-trigger
    fi
    exit 0
}

cd /release || exit 1
step architecture dpkg --print-architecture
# The kernel's soft-lockup detector, off: a busy host stalls the emulated
# CPU, which is no lockup of the guest's.
step soft-lockup-detector cat /proc/sys/kernel/soft_watchdog
step check sh -e /readme/check.sh
# The signature of SHA256SUMS, with this Debian release's verifier (the
# host wrote its block as /readme/signature.sh); and of one changed.
step signature sh -e /readme/signature.sh
mkdir /tmp/changed
cp SHA256SUMS SHA256SUMS.asc ./*-archive-keyring.gpg /tmp/changed
echo "$(sha256sum /init)" >>/tmp/changed/SHA256SUMS
(cd /tmp/changed && step signature-changed sh -e /readme/signature.sh)
# armel and armhf take their own package; arm64 the armhf one, which it
# refuses until armhf is one of its architectures, and which it runs only
# where the CPU runs 32-bit code, as the README's check tells.
case $(dpkg --print-architecture) in
    armel) install=/readme/armel.sh apt=/readme/apt-armel.sh podman=/readme/podman.sh ;;
    armhf) install=/readme/armhf.sh apt=/readme/apt-armhf.sh podman=/readme/podman.sh ;;
    *)
        step runs-32-bit-code sh -e /readme/arm64-check.sh
        step refused sh -e /readme/armhf.sh
        install=/readme/arm64.sh apt=/readme/apt-armhf.sh podman=/readme/podman-arm64.sh
        ;;
esac
if [ "$$" -eq 1 ]; then
    # French messages, for a locale whose messages are translated, the C
    # library's "Invalid argument" among them; made here, from a definition
    # of LC_MESSAGES alone.
    printf '%s\n' LC_MESSAGES 'yesexpr "^[+1oOyY]"' 'noexpr "^[-0nN]"' 'yesstr "oui"' 'nostr "non"' \
        'END LC_MESSAGES' >/tmp/fr_FR
    localedef -c -i /tmp/fr_FR -f ANSI_X3.4-1968 fr_FR >/dev/null 2>&1
    paths >/tmp/before
    step install sh -e "$install"
    step apt sh -e "$apt"
    step status dpkg-query -W -f='${db:Status-Abbrev}\n' helloworld
    # The same with French messages, as a French user has them.
    step translated-check env LC_MESSAGES=fr_FR sh -e /readme/arm64-check.sh
    step translated-install env LC_MESSAGES=fr_FR sh -e "$install"
    step translated-apt env LC_MESSAGES=fr_FR sh -e "$apt"
    # An upgrade: over an older helloworld that has no such check, made
    # here.
    mkdir -p /tmp/older/DEBIAN
    printf '%s\n' 'Package: helloworld' 'Version: 0.1' 'Architecture: armhf' \
        'Maintainer: helloworld tests <tests@example.org>' 'Description: an older helloworld, to upgrade' \
        >/tmp/older/DEBIAN/control
    dpkg-deb --root-owner-group --build /tmp/older /tmp/older.deb >/dev/null
    step older dpkg -i /tmp/older.deb
    step upgrade sh -e "$install"
    step apt-upgrade sh -e "$apt"
    step upgrade-status dpkg-query -W -f='${db:Status-Abbrev}${Version}\n' helloworld
    dpkg --purge helloworld >/dev/null
    paths >/tmp/after
    step left-behind comm -13 /tmp/before /tmp/after
    end
fi
paths >/tmp/before
step install sh -e "$install"
step status dpkg-query -W -f='${Status} ${Version} ${Architecture}\n' helloworld
step files dpkg -L helloworld
/init cases /usr/bin/helloworld
/init cost /usr/bin/helloworld /bench/floor
step reinstall sh -e "$install"
step purge sh -e /readme/purge.sh
step forgotten dpkg-query -W helloworld
paths >/tmp/after
step left-behind comm -13 /tmp/before /tmp/after
step apt sh -e "$apt"
step apt-installed helloworld
step tarball sh -e /readme/tarball.sh

# Where the host gave the README's apt blocks: the release's apt repository,
# as the README adds it, at file:/repo: a link to the release's apt/, then to
# the later release's, as a maker's server serves one and then the other.
# There is no network here, so Debian's own sources go; and apt is told
# yes, as a user would answer it.
if [ -f /readme/repo-add.sh ]; then
    dpkg --purge helloworld >/dev/null
    rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
    echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90assume-yes
    ln -s /release/apt /repo
    step repo-add sh -e /readme/repo-add.sh
    step repo-install sh -e /readme/repo-install.sh
    step repo-installed sh -c 'dpkg-query -W -f="\${Version}\n" helloworld && helloworld'
    if [ -d /later ]; then
        ln -sfn /later/apt /repo
        step repo-upgrade sh -e /readme/repo-upgrade.sh
        step repo-upgraded sh -c 'dpkg-query -W -f="\${Version}\n" helloworld && helloworld'
    fi
    step repo-remove sh -e /readme/repo-remove.sh
    step repo-removed dpkg-query -W -f='${db:Status-Abbrev}\n' helloworld
    # Refused, as by a user who adds the repository the first time: one whose
    # index changed, and one that another key signed.
    rm -f /var/lib/apt/lists/*Release /var/lib/apt/lists/*Packages*
    cp -r /release/apt /tmp/changed/apt
    for index in /tmp/changed/apt/dists/*/main/binary-*/Packages; do
        echo "Description: changed on its way" >>"$index"
        gzip -9nc "$index" >"$index.gz"
    done
    ln -sfn /tmp/changed/apt /repo
    step repo-changed sh -e /readme/repo-add.sh
    ln -sfn /other-key/apt /repo
    rm -f /var/lib/apt/lists/*Release /var/lib/apt/lists/*Packages*
    step repo-other-key sh -e /readme/repo-add.sh
    # Taken, with either of the two keys that signed it alone in Signed-By,
    # as while a maker moves to a new key.
    ln -sfn /two-keys/apt /repo
    for key in old new; do
        rm -f /var/lib/apt/lists/*Release /var/lib/apt/lists/*Packages*
        (cd "/two-keys/$key" && step "repo-$key-key-add" sh -e /readme/repo-add.sh)
        step "repo-$key-key-install" sh -e /readme/repo-install.sh
        step "repo-$key-key-installed" sh -c 'dpkg-query -W -f="\${Version}\n" helloworld && helloworld'
        step "repo-$key-key-remove" sh -e /readme/repo-remove.sh
    done
fi

# The image in a container, its standard output crun's: a file, then the
# full device. (With standard output closed, Debian 12's crun refuses to
# start a container, "fchown std stream 1: Bad file descriptor", and
# unstable's crashes, so that case is the runtime's, not the program's.)
step container crun run --no-pivot --bundle /bundle written
step container-stdout-full sh -c 'exec crun run --no-pivot --bundle /bundle full >/dev/full'
# And with podman, as the README says.
step podman sh -e "$podman"
end
