#!/bin/sh
# Run by /init in the Debian guests, as root: installs the release from
# /release with the README's own commands (/readme, one file a code block),
# runs the driver's table on the installed program, installs the package
# again, purges it, installs it with apt and unpacks the tarball. Each step
# is reported on the console for the host to check.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# What the unpacked system lacks that a booted one has, the clock among
# them: the raspi0 board has none, and tar warns of files from the future.
mkdir -p /proc /dev/pts /var/lib/apt/lists/partial /var/cache/apt/archives/partial
mount -t proc proc /proc
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
date -u -s "@$(cat /host-time)" >/dev/null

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

cd /release || exit 1
step architecture dpkg --print-architecture
step check sh -e /readme/check.sh
paths >/tmp/before
# armel and armhf take their own package; arm64 the armhf one, which it
# refuses until armhf is one of its architectures.
case $(dpkg --print-architecture) in
    armel) install=/readme/armel.sh apt=/readme/apt-armel.sh ;;
    armhf) install=/readme/armhf.sh apt=/readme/apt-armhf.sh ;;
    *)
        step refused sh -e /readme/armhf.sh
        install=/readme/arm64.sh apt=/readme/apt-armhf.sh
        ;;
esac
step install sh -e "$install"
step status dpkg-query -W -f='${Status} ${Version} ${Architecture}\n' helloworld
step files dpkg -L helloworld
/init cases /usr/bin/helloworld
step reinstall sh -e "$install"
step purge sh -e /readme/purge.sh
step forgotten dpkg-query -W helloworld
paths >/tmp/after
step left-behind comm -13 /tmp/before /tmp/after
step apt sh -e "$apt"
step apt-installed helloworld
step tarball sh -e /readme/tarball.sh
