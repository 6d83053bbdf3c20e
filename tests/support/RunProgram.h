// Runs a program and collects its exit status, its standard output as raw
// bytes, and its standard error.
//
// runProgram, from RunCommand.h (parallel-wc's tests run their program with
// it too): a command line, through sh on POSIX systems, so that it may carry
// redirections of its own; on Windows started directly, without cmd.
// Standard output is either captured or a file opened for reading only,
// where every write fails.
//
// launch: starts a program directly, with its arguments one by one, and sets
// up the process around it as a hostile caller might: an empty environment,
// standard input closed, standard output closed, full or a pipe whose reader
// has gone, SIGPIPE ignored, a stack limit. Safe to call from several threads
// at once; each call waits for its program to end (on Windows, where a child
// inherits every inheritable handle, also for the programs started meanwhile
// that hold its pipes).
#pragma once

#include <RunCommand.h>  // on Windows, with <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace testing_support {

#ifdef _WIN32
inline constexpr const char* kNewline = "\r\n";  // console text mode
inline constexpr bool kPosix = false;
inline constexpr int kBrokenPipeSignal = 0;
inline constexpr int kAbortSignal = 0;
#else
inline constexpr const char* kNewline = "\n";
inline constexpr bool kPosix = true;
inline constexpr int kBrokenPipeSignal = SIGPIPE;
inline constexpr int kAbortSignal = SIGABRT;
#endif

// What launch() gives the program's standard output.
enum class Output {
    captured,
    closed,      // no descriptor or handle at all
    fullDevice,  // POSIX only: /dev/full, where every write fails with ENOSPC
    readerGone,  // a pipe whose read end was closed before the program started
};

struct Launch {
    std::string program;  // as inCurrentFolder gives it
    std::vector<std::string> arguments;
    bool emptyEnvironment = false;
    bool stdinClosed = false;
    Output stdoutMode = Output::captured;
    bool ignoreSigpipe = false;         // POSIX: else SIGPIPE has its default action
    std::uint64_t stackLimitBytes = 0;  // POSIX: soft RLIMIT_STACK to set (whole KiB); 0 keeps it
};

#ifdef _WIN32

namespace detail {

// Quoted so that the C runtime's parser gives back exactly the argument.
inline std::string quoted(const std::string& argument) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            backslashes = 0;
        }
        if (c != '\\') out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + '"';
}

}  // namespace detail

inline bool stackLimitMayRiseTo(std::uint64_t) { return false; }

inline ProgramRun launch(const Launch& how) {
    ProgramRun run;
    std::string commandLine = how.program;
    for (const auto& argument : how.arguments) commandLine += " " + detail::quoted(argument);

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errRead = nullptr, errWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    CreatePipe(&errRead, &errWrite, &inherited, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    if (how.stdoutMode == Output::captured || how.stdoutMode == Output::readerGone) {
        CreatePipe(&outRead, &outWrite, &inherited, 0);
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        if (how.stdoutMode == Output::readerGone) {
            CloseHandle(outRead);
            outRead = nullptr;
        }
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = how.stdinClosed ? nullptr : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    char emptyEnvironment[2] = {'\0', '\0'};
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                       how.emptyEnvironment ? emptyEnvironment : nullptr, nullptr, &startup, &process);
    if (!started) run.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
    if (outWrite) CloseHandle(outWrite);
    CloseHandle(errWrite);
    // The error output is a line at most, which the pipe holds while the
    // standard output is read to its end.
    if (outRead) {
        if (started) detail::readAll(outRead, run.out);
        CloseHandle(outRead);
    }
    if (started) detail::readAll(errRead, run.err);
    CloseHandle(errRead);
    if (started) detail::awaitExit(process, run);
    return run;
}

#else

namespace detail {

// Above the standard descriptors, so that setting those up in the child never
// overwrites one of these, even when the caller runs without some of them.
inline int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Both ends close on exec, so that a program started at the same time from
// another thread does not hold this pipe open.
inline bool makePipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    ends[0] = aboveStandard(ends[0]);
    ends[1] = aboveStandard(ends[1]);
    return true;
}

}  // namespace detail

// Whether launch() can set the soft stack limit to that many bytes.
inline bool stackLimitMayRiseTo(std::uint64_t bytes) {
    rlimit limit{};
    return getrlimit(RLIMIT_STACK, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= bytes);
}

inline ProgramRun launch(const Launch& how) {
    ProgramRun run;
    // Everything the child needs is made before fork: between fork and exec
    // it only makes system calls.
    std::vector<char*> argv;
    // The limit is set by sh's ulimit, in the process that then becomes the
    // program: a tool that runs this process (valgrind) may keep a setrlimit
    // made here from reaching the kernel.
    const std::string setLimit =
        "ulimit -S -s " + std::to_string(how.stackLimitBytes / 1024) + " && exec \"$0\" \"$@\"";
    if (how.stackLimitBytes) {
        for (const char* word : {"/bin/sh", "-c", setLimit.c_str()}) argv.push_back(const_cast<char*>(word));
    }
    argv.push_back(const_cast<char*>(how.program.c_str()));
    for (const auto& argument : how.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* noVariables[] = {nullptr};
    char** envp = how.emptyEnvironment ? noVariables : environ;

    int err[2];
    int out[2] = {-1, -1};
    if (!detail::makePipe(err)) return run;
    if (how.stdoutMode == Output::captured || how.stdoutMode == Output::readerGone) {
        if (!detail::makePipe(out)) return run;
        if (how.stdoutMode == Output::readerGone) {
            close(out[0]);
            out[0] = -1;
        }
    } else if (how.stdoutMode == Output::fullDevice) {
        out[1] = detail::aboveStandard(open("/dev/full", O_WRONLY | O_CLOEXEC));
    }

    const pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, how.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(err[1], 2);
        if (out[1] >= 0)
            dup2(out[1], 1);
        else
            close(1);
        if (how.stdinClosed) close(0);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    close(err[1]);
    if (out[1] >= 0) close(out[1]);
    if (child > 0) {
        // Both pipes at once: either may fill while the other is read.
        pollfd fds[2] = {{err[0], POLLIN, 0}, {out[0], POLLIN, 0}};
        std::string* into[2] = {&run.err, &run.out};
        for (int openPipes = out[0] >= 0 ? 2 : 1; openPipes > 0;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --openPipes;
                }
            }
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    } else {
        close(err[0]);
        if (out[0] >= 0) close(out[0]);
    }
    return run;
}

#endif

}  // namespace testing_support
