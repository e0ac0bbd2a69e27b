// Writes the banner line to standard output.
//
// <stdio.h> rather than <cstdio>: libstdc++'s wrapper headers expect glibc,
// and this program is linked against musl.
#include <stdio.h>
#include <stdlib.h>

namespace {
constexpr char banner_format[] = "Pellandrivos - %s\n";
constexpr char banner_date[] = "Mar 21 2014";
}  // namespace

int main(int, char **)
{
    printf(banner_format, banner_date);

    // Flush here, not at exit, so that a lost banner shows in the exit
    // status. The error indicator matters as much as fflush: when the write
    // already failed inside printf, the buffer is empty and fflush succeeds.
    const bool written = fflush(stdout) == 0 && !ferror(stdout);
    return written ? EXIT_SUCCESS : EXIT_FAILURE;
}
