// Runs a program from the current folder with arguments and, optionally, a
// file as its standard input; collects its exit status, its standard output
// as raw bytes, and its standard error.
//
// On POSIX systems the command goes through sh, so arguments are quoted here,
// and a command of the shell's own can be run too (runShell); runProgram runs
// the program in the C locale. On Windows the
// program is started directly, without cmd; arguments must not need quoting.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pwc_test {

struct Run {
    int exitCode = -1;  // -1: did not start or did not exit normally
    std::string out;
    std::string err;
    std::string startError;  // Windows: why it did not start, or why its exit code is unknown
};

namespace detail {

// Of this process alone, so that tests that run at once in one folder do not
// share it.
inline const char* errFile() {
#ifdef _WIN32
    static const std::string name = "parallel-wc-test-stderr-" + std::to_string(GetCurrentProcessId()) + ".txt";
#else
    static const std::string name = "parallel-wc-test-stderr-" + std::to_string(getpid()) + ".txt";
#endif
    return name.c_str();
}

inline std::string takeFile(const char* name) {
    std::string text;
    {
        std::ifstream file(name, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::remove(name);
    return text;
}

}  // namespace detail

#ifndef _WIN32
inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command line; its standard error is collected.
inline Run runShell(const std::string& commandLine) {
    Run run;
    const std::string full = "{ " + commandLine + "; } 2>" + detail::errFile();
    if (FILE* pipe = popen(full.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.err = detail::takeFile(detail::errFile());
    return run;
}
#endif

// Empty stdinFile: the program gets the test's own standard input on POSIX
// systems, and none on Windows.
inline Run runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& stdinFile = "") {
#ifdef _WIN32
    Run run;
    std::string commandLine = program;
    for (const std::string& arg : args) commandLine += " " + arg;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE err = CreateFileA(detail::errFile(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = CreateFileA(stdinFile.empty() ? "NUL" : stdinFile.c_str(), GENERIC_READ,
                            FILE_SHARE_READ, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    CreatePipe(&outRead, &outWrite, &inherited, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outWrite;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    if (!started) run.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
    // Only the child holds the write ends now, so reading ends when it exits.
    CloseHandle(outWrite);
    CloseHandle(err);
    CloseHandle(in);
    char buffer[65536];
    DWORD n = 0;
    while (started && ReadFile(outRead, buffer, sizeof buffer, &n, nullptr) && n > 0)
        run.out.append(buffer, n);
    CloseHandle(outRead);
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code))
            run.exitCode = static_cast<int>(code);
        else
            run.startError = "GetExitCodeProcess failed with error " + std::to_string(GetLastError());
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.err = detail::takeFile(detail::errFile());
    return run;
#else
    // In the C locale, whatever the test's own environment chose.
    std::string commandLine = "LC_ALL=C ./" + program;
    for (const std::string& arg : args) commandLine += " " + shellQuoted(arg);
    if (!stdinFile.empty()) commandLine += " <" + shellQuoted(stdinFile);
    return runShell(commandLine);
#endif
}

}  // namespace pwc_test
