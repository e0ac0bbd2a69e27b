// /init of the benchmark's guests: starts each program of /bench/programs
// many times under a real ARM Linux kernel, in an empty environment and in
// the one of /bench/environment, and reports on the console, for each run,
// the instructions from just before the spawn to the return of wait4 and
// the minor page faults of the child (counted_run.h); then the
// instructions of each system call that the shipped executable and the
// floor make, but the exit, each made many times over by this process.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include "counted_run.h"
#include "guest_console.h"

namespace {
constexpr int rounds = 800;
// A line on the console this often (rounds), which the host takes for a
// sign of life: a busy host may take minutes over the rounds.
constexpr int rounds_a_line = 50;
constexpr int max_programs = 8;
constexpr int max_words = 64;
// Each system call made this many times in a row, counted as a whole, in
// batches, of which the least counted is reported: one that a timer
// interrupt hits counts the interrupt's work too.
constexpr int calls = 200;
constexpr int batches = 5;

struct Program {
    char *name;
    char *argv[max_words];  // argv[0] is the path
};

Program programs[max_programs];
int program_count = 0;
char *login_environment[max_words];
char *empty_environment[] = {nullptr};
char *const *environments[] = {empty_environment, login_environment};
const char *environment_names[] = {"empty", "login"};
CountedRun samples[2][max_programs][rounds];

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

// Runs the program once, and stops the benchmark on any failure.
CountedRun spawn(const Program &program, char *const *environment, int output)
{
    const CountedRun run = counted_run(program.argv, environment, output);
    errno = run.error;
    if (run.error != 0) stop("spawn or wait4 failed", program.argv[0]);
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        errno = 0;
        stop("did not exit with status 0", program.argv[0]);
    }
    return run;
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

// The instructions of `calls` of the call in a row, the loop's among them,
// in the batch that counted the least.
template <typename Call>
void report_call(const char *name, Call call)
{
    long least = 0;
    for (int batch = 0; batch < batches; ++batch) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int i = 0; i < calls; ++i) call();
        const long instructions = instructions_since(start);
        if (batch == 0 || instructions < least) least = instructions;
    }
    printf("helloworld-bench: call %s %d %ld\n", name, calls, least);
}

// The calls as the programs make them, on /dev/null as their standard
// output in the runs: musl's start-up sets the thread pointer (to the
// value it has) and the address to clear at exit; its stdout asks whether
// the output is a terminal, and its flush writes the buffer and an empty
// second part; the floor writes the banner.
void report_calls(int null)
{
    static char banner[] = "Pellandrivos - Mar 21 2014\n";
    static int tid;
    iovec parts[] = {{banner, sizeof banner - 1}, {nullptr, 0}};
    winsize size{};
    void *const thread_pointer = __builtin_thread_pointer();
    report_call("set_tls", [&] { syscall(__ARM_NR_set_tls, thread_pointer); });
    report_call("set_tid_address", [&] { syscall(SYS_set_tid_address, &tid); });
    report_call("ioctl", [&] { ioctl(null, TIOCGWINSZ, &size); });
    report_call("writev", [&] { writev(null, parts, 2); });
    report_call("write", [&] { write(null, banner, sizeof banner - 1); });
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
    // The console's interrupts, while it sends what was printed, would
    // count in the runs.
    fflush(stdout);
    tcdrain(STDOUT_FILENO);
    // Round by round, every program in every environment, so that a timer
    // interrupt or other work of the kernel's may hit any; each round starts
    // with the next program, so that none always follows the same one.
    // What is printed meanwhile is sent before the next round begins.
    for (int round = 0; round < rounds; ++round) {
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < program_count; ++i) {
                const int p = (round + i) % program_count;
                samples[e][p][round] = spawn(programs[p], environments[e], null);
            }
        if ((round + 1) % rounds_a_line == 0) {
            printf("helloworld-bench: %d rounds of %d\n", round + 1, rounds);
            fflush(stdout);
            tcdrain(STDOUT_FILENO);
        }
    }

    report_calls(null);
    for (int e = 0; e < 2; ++e)
        for (int p = 0; p < program_count; ++p) {
            printf("helloworld-bench: runs %s %s", environment_names[e], programs[p].name);
            for (const CountedRun &sample : samples[e][p])
                printf(" %ld/%ld", sample.instructions, sample.minor_faults);
            printf("\n");
        }
    printf("helloworld-bench: end\n");
    fflush(stdout);
    for (;;) pause();
}
