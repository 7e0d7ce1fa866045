// Child process of tst_processrunner: a command that dies and cannot be reaped until the test says so. It starts a
// helper of its own that takes it over as a debugger would, then kills itself; a debugged process that has died is
// its debugger's to collect first, so its parent cannot reap it until the helper lets go, as with a child stuck in
// uninterruptible sleep. The helper writes "held <pid>" to the pid file once it holds the command, or "untraceable"
// when the system allows no such thing, and lets go once the release file exists, or on its own after 20 s, saying "let
// go <pid>".

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void writeFile(const char* path, const char* text)
{
    if (FILE* file = std::fopen(path, "w")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

[[noreturn]] void hold(pid_t command, const char* pidFile, const char* releaseFile, int go, int held)
{
    // Out of the command's group, which goes when the command does, and off its output.
    ::setpgid(0, 0);
    ::close(STDOUT_FILENO);
    char byte = 0;
    if (::read(go, &byte, 1) != 1 || ::ptrace(PTRACE_SEIZE, command, nullptr, nullptr) != 0) {
        writeFile(pidFile, "untraceable");
        [[maybe_unused]] const ssize_t told = ::write(held, "n", 1);
        ::_exit(0);
    }
    char text[32];
    std::snprintf(text, sizeof text, "held %d", int(command));
    writeFile(pidFile, text);
    [[maybe_unused]] const ssize_t told = ::write(held, "y", 1);
    struct stat info;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::stat(releaseFile, &info) != 0) {
        if (std::chrono::steady_clock::now() > until) {
            // Said, so that a parent that waited this long for the command is seen to have waited.
            std::snprintf(text, sizeof text, "let go %d", int(command));
            writeFile(pidFile, text);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    ::waitpid(command, &status, __WALL);
    ::_exit(0);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    int go[2];
    int held[2];
    if (::pipe(go) != 0 || ::pipe(held) != 0)
        return 2;
    const pid_t command = ::getpid();
    const pid_t helper = ::fork();
    if (helper < 0)
        return 2;
    if (helper == 0)
        hold(command, argv[1], argv[2], go[0], held[1]);
    // Where only ancestors may trace, this process names its helper.
    ::prctl(PR_SET_PTRACER, helper, 0, 0, 0);
    [[maybe_unused]] const ssize_t told = ::write(go[1], "g", 1);
    char answer = 'n';
    if (::read(held[0], &answer, 1) != 1 || answer != 'y')
        return 0;
    ::raise(SIGKILL);
    return 1;
}
