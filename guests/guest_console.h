// For the /init programs of the guests: the console, and the begin line
// that says which kernel and CPU the guest runs.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// The initramfs has no /dev/console for the kernel to hand to /init: mount
// devtmpfs, make the console standard input, output and error, and print
// "TAG: begin release=... machine=..." on a line of its own.
inline void open_console_and_begin(const char *tag)
{
    mkdir("/dev", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    const int console = open("/dev/console", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (console != fd) dup2(console, fd);

    utsname system{};
    uname(&system);
    printf("\n%s: begin release=%s machine=%s\n", tag, system.release, system.machine);
    fflush(stdout);
}
