// /init of the test guests: runs the banner program, as it ships, in each
// case of one table under a real ARM Linux kernel and reports what it did on
// the console, one line a case, for the host to check. In a guest with a
// Debian system, it runs /guest-install instead, which installs the release
// there and calls "/init cases /usr/bin/helloworld" for the table and
// "/init cost /usr/bin/helloworld /bench/floor" for the count of its start-up
// (on Linux 2.6.32, where there is no Debian system, it does both itself).
// It must itself run on Linux 2.6.32, so it is static and uses only old
// system calls.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "counted_run.h"
#include "guest_console.h"

namespace {
constexpr char installed_program[] = "/usr/bin/helloworld";
constexpr char install_script[] = "/guest-install";
constexpr char floor_program[] = "/bench/floor";
constexpr char unread_input[] = "input the program must leave alone\n";

enum class Input { null, closed, pipe_with_data };
enum class Output { file, closed, full, pipe_without_reader };

struct Case {
    const char *name;
    Input input;
    Output output;
    bool many_arguments;
    bool empty_environment;
};

constexpr Case cases[] = {
    {"no-arguments", Input::null, Output::file, false, false},
    {"many-and-empty-arguments", Input::null, Output::file, true, false},
    {"empty-environment", Input::null, Output::file, false, true},
    {"stdin-closed", Input::closed, Output::file, false, false},
    {"stdin-pipe-with-data", Input::pipe_with_data, Output::file, false, false},
    {"stdout-closed", Input::null, Output::closed, false, false},
    {"stdout-full", Input::null, Output::full, false, false},
    {"stdout-pipe-without-reader", Input::null, Output::pipe_without_reader, false, false},
};

constexpr int many = 2000;  // arguments, every other one empty
char *many_arguments[1 + many + 1];
char *no_arguments[2];
char *empty_environment[] = {nullptr};
char argument[] = "argument";
char empty[] = "";

// The whole content of a file, as hex digits; "-" when it is empty.
void print_file(const char *key, const char *path)
{
    printf(" %s=", key);
    const int fd = open(path, O_RDONLY);
    unsigned char buffer[256];
    ssize_t length = 0;
    bool any = false;
    while (fd >= 0 && (length = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < length; ++i) printf("%02x", buffer[i]);
        any = true;
    }
    if (!any) printf("-");
    if (fd >= 0) close(fd);
}

// Scratch files, on the root file system or the tmpfs a Debian guest mounts.
constexpr char stdout_file[] = "/tmp/stdout";
constexpr char stderr_file[] = "/tmp/stderr";

void run(const Case &c, char *program)
{
    const int input = open("/dev/null", O_RDONLY);
    int input_pipe[2] = {-1, -1};
    if (c.input == Input::pipe_with_data) {
        pipe(input_pipe);
        write(input_pipe[1], unread_input, sizeof unread_input - 1);
        close(input_pipe[1]);
    }
    int output = -1;
    int output_pipe[2] = {-1, -1};
    if (c.output == Output::file) output = open(stdout_file, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (c.output == Output::full) output = open("/dev/full", O_WRONLY);
    if (c.output == Output::pipe_without_reader) {
        pipe(output_pipe);
        close(output_pipe[0]);
        output = output_pipe[1];
    }
    const int error = open(stderr_file, O_RDWR | O_CREAT | O_TRUNC, 0644);

    const pid_t pid = fork();
    if (pid == 0) {
        if (c.input == Input::closed) close(0);
        else dup2(c.input == Input::pipe_with_data ? input_pipe[0] : input, 0);
        if (c.output == Output::closed) close(1);
        else dup2(output, 1);
        dup2(error, 2);
        execve(program, c.many_arguments ? many_arguments : no_arguments,
               c.empty_environment ? empty_environment : environ);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);

    printf("helloworld-guest: case %s status=", c.name);
    if (pid < 0) printf("fork-failed");
    else if (WIFEXITED(status)) printf("exit:%d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) printf("signal:%d", WTERMSIG(status));
    else printf("other:%d", status);
    if (c.output == Output::file) print_file("stdout", stdout_file);
    print_file("stderr", stderr_file);
    if (c.input == Input::pipe_with_data) {
        printf(" unread=");
        char buffer[256];
        const ssize_t length = read(input_pipe[0], buffer, sizeof buffer);
        for (ssize_t i = 0; i < length; ++i) printf("%02x", static_cast<unsigned char>(buffer[i]));
        if (length <= 0) printf("-");
        close(input_pipe[0]);
    }
    printf("\n");
    fflush(stdout);
    close(input);
    if (output >= 0) close(output);
    close(error);
}

void run_cases(char *program)
{
    mkdir("/tmp", 01777);
    no_arguments[0] = many_arguments[0] = program;
    for (int i = 1; i <= many; ++i) many_arguments[i] = i % 2 ? empty : argument;
    for (const Case &c : cases) run(c, program);
    fflush(stdout);
}

// The program's start-up, counted beside the floor's: both run many times,
// interleaved, in an empty environment with standard output on /dev/null,
// and each run's instructions reported (-1 for a run that failed), for the
// host to hold to the budget.
constexpr int cost_rounds = 1000;
long cost_samples[2][cost_rounds];

void report_cost(char *program, char *floor)
{
    char *argvs[2][2] = {{program, nullptr}, {floor, nullptr}};
    const char *names[] = {"shipped", "floor"};
    const int null = open("/dev/null", O_WRONLY);
    // The console's interrupts, while it sends what was printed, would
    // count in the runs.
    fflush(stdout);
    tcdrain(STDOUT_FILENO);
    for (int round = 0; round < cost_rounds; ++round)
        for (int i = 0; i < 2; ++i) {
            const int p = (round + i) % 2;
            const CountedRun run = counted_run(argvs[p], empty_environment, null);
            const bool exited = run.error == 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
            cost_samples[p][round] = exited ? run.instructions : -1;
        }
    close(null);
    for (int p = 0; p < 2; ++p) {
        printf("helloworld-guest: cost %s", names[p]);
        for (const long instructions : cost_samples[p]) printf(" %ld", instructions);
        printf("\n");
    }
    fflush(stdout);
}

void run_install_script()
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", install_script, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}
}  // namespace

// "cases PROGRAM" runs the table on the program; without arguments, this is
// the guest's /init.
int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "cases") == 0) {
        run_cases(argv[2]);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "cost") == 0) {
        report_cost(argv[2], argv[3]);
        return 0;
    }
    open_console_and_begin("helloworld-guest");
    if (access(install_script, R_OK) == 0) {
        run_install_script();
    } else {
        run_cases(const_cast<char *>(installed_program));
        report_cost(const_cast<char *>(installed_program), const_cast<char *>(floor_program));
    }
    printf("helloworld-guest: end\n");
    fflush(stdout);

    // With qemu's -no-reboot, a reboot ends the emulator.
    sync();
    reboot(RB_AUTOBOOT);
    return 0;
}
