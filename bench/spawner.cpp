// /init of the benchmark's guests: starts each program of /bench/programs
// many times under a real ARM Linux kernel, in an empty environment and in
// the one of /bench/environment, and reports on the console, for each run,
// the time from just before the spawn to the return of wait4 and the minor
// page faults of the child. posix_spawn keeps those faults the program's
// own, where fork's child would count the spawner's pages too.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guest_console.h"

namespace {
constexpr int rounds = 200;
constexpr int max_programs = 8;
constexpr int max_words = 64;

struct Program {
    char *name;
    char *argv[max_words];  // argv[0] is the path
};

struct Sample {
    long nanoseconds;
    long minor_faults;
};

Program programs[max_programs];
int program_count = 0;
char *login_environment[max_words];
char *empty_environment[] = {nullptr};
char *const *environments[] = {empty_environment, login_environment};
const char *environment_names[] = {"empty", "login"};
Sample samples[2][max_programs][rounds];

char programs_text[4096];
char environment_text[8192];

[[noreturn]] void stop(const char *what, const char *program)
{
    printf("helloworld-bench: error: %s: %s (%s)\nhelloworld-bench: end\n", program, what, strerror(errno));
    fflush(stdout);
    for (;;) pause();
}

// Reads a whole file into the buffer, zero-terminated.
void read_file(const char *path, char *buffer, size_t size)
{
    const int fd = open(path, O_RDONLY);
    const ssize_t length = fd < 0 ? -1 : read(fd, buffer, size - 1);
    if (length < 0) stop("cannot read", path);
    buffer[length] = '\0';
    close(fd);
}

// One program a line: its name, its path and its arguments, tab-separated.
void load_programs()
{
    read_file("/bench/programs", programs_text, sizeof programs_text);
    char *line_end = nullptr;
    for (char *line = strtok_r(programs_text, "\n", &line_end); line && program_count < max_programs;
         line = strtok_r(nullptr, "\n", &line_end)) {
        Program &program = programs[program_count++];
        char *word_end = nullptr;
        program.name = strtok_r(line, "\t", &word_end);
        int words = 0;
        for (char *word = strtok_r(nullptr, "\t", &word_end); word && words < max_words - 1;
             word = strtok_r(nullptr, "\t", &word_end))
            program.argv[words++] = word;
    }
}

// One variable a line, NAME=value.
void load_environment()
{
    read_file("/bench/environment", environment_text, sizeof environment_text);
    int count = 0;
    char *end = nullptr;
    for (char *line = strtok_r(environment_text, "\n", &end); line && count < max_words - 1;
         line = strtok_r(nullptr, "\n", &end))
        login_environment[count++] = line;
}

long since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// Runs the program once with standard output on the descriptor; returns
// the run's time and faults, and stops the benchmark on any failure.
Sample spawn(const Program &program, char *const *environment, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.argv[0], &actions, nullptr, program.argv, environment);
    if (error != 0) {
        errno = error;
        stop("spawn failed", program.argv[0]);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) stop("wait4 failed", program.argv[0]);
    const long nanoseconds = since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        stop("did not exit with status 0", program.argv[0]);
    }
    return {nanoseconds, usage.ru_minflt};
}

// What the program writes, as hex digits, for the host to check.
void report_output(const Program &program)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) stop("pipe failed", program.argv[0]);
    spawn(program, empty_environment, pipe_ends[1]);
    close(pipe_ends[1]);
    unsigned char buffer[256];
    const ssize_t length = read(pipe_ends[0], buffer, sizeof buffer);
    close(pipe_ends[0]);
    printf("helloworld-bench: output %s ", program.name);
    for (ssize_t i = 0; i < length; ++i) printf("%02x", buffer[i]);
    printf("\n");
}
}  // namespace

int main()
{
    open_console_and_begin("helloworld-bench");
    load_programs();
    load_environment();
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0) stop("cannot open", "/dev/null");

    for (int p = 0; p < program_count; ++p) report_output(programs[p]);
    // Round by round, every program in every environment, so that a slow
    // spell of the emulator hits all alike; each round starts with the next
    // program, so that none always follows the same one. Nothing is printed
    // meanwhile.
    for (int round = 0; round < rounds; ++round)
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < program_count; ++i) {
                const int p = (round + i) % program_count;
                samples[e][p][round] = spawn(programs[p], environments[e], null);
            }

    for (int e = 0; e < 2; ++e)
        for (int p = 0; p < program_count; ++p) {
            printf("helloworld-bench: runs %s %s", environment_names[e], programs[p].name);
            for (const Sample &sample : samples[e][p]) printf(" %ld/%ld", sample.nanoseconds, sample.minor_faults);
            printf("\n");
        }
    printf("helloworld-bench: end\n");
    fflush(stdout);
    for (;;) pause();
}
