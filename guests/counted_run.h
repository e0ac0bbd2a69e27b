// For the /init programs of the guests: one run of a program, counted.
// Every guest's clock counts instructions (guests.py's COUNTED_CLOCK), so
// CLOCK_MONOTONIC's nanoseconds from just before the spawn to the return of
// wait4 are the instructions that the whole system executed meanwhile:
// the spawn, the kernel's exec, the program, its system calls and page
// faults, its exit and the wait. posix_spawn keeps the page faults that
// wait4 reports the program's own, where fork's child would count the
// parent's pages too.
#pragma once

#include <errno.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

struct CountedRun {
    long instructions;
    long minor_faults;
    int status;  // wait4's
    int error;   // posix_spawn's or wait4's errno; 0 when the run was made
};

inline long instructions_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// Runs the program once with standard output on the descriptor.
inline CountedRun counted_run(char *const *argv, char *const *environment, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    CountedRun run{};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    run.error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environment);
    if (run.error == 0) {
        rusage usage{};
        if (wait4(pid, &run.status, 0, &usage) != pid) run.error = errno;
        run.instructions = instructions_since(start);
        run.minor_faults = usage.ru_minflt;
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}
