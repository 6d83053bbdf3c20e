// Runs a command line and collects its exit status, its standard output as
// raw bytes, and its standard error; the runner of parallel-wc's tests and of
// the library's own tests that run a program.
//
// On POSIX systems the command line goes through sh, so it may carry
// redirections, pipes and variables of its own, and arguments are quoted
// for it with shellQuoted. On Windows the program is started directly,
// without cmd, and arguments must not need quoting. Standard output is
// either captured or a file opened for reading only, where every write
// fails; standard input is the caller's own or a file.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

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

namespace testing_support {

enum class Stdout { captured, readOnlyFile };

struct ProgramRun {
    int exitCode = -1;  // -1: did not start or did not exit normally
    int signal = 0;     // POSIX: the signal that ended it, when one did
    std::string out;
    std::string err;
    std::string startError;  // Windows: why it did not start, or why its exit code is unknown
};

namespace detail {

// Of this process alone, so that tests that run at once in one folder do not
// share them.
inline std::string ownFile(const char* stem) {
#ifdef _WIN32
    const unsigned long id = GetCurrentProcessId();
#else
    const long id = getpid();
#endif
    return stem + std::to_string(id) + ".txt";
}

inline const char* errFile() {
    static const std::string name = ownFile("run-program-stderr-");
    return name.c_str();
}

inline const char* readOnlyFile() {
    static const std::string name = ownFile("run-program-read-only-");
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

#ifdef _WIN32
inline void readAll(HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

// Waits for a started process, takes its exit code and closes its handles.
inline void awaitExit(PROCESS_INFORMATION& process, ProgramRun& run) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code))
        run.exitCode = static_cast<int>(code);
    else
        run.startError = "GetExitCodeProcess failed with error " + std::to_string(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
#endif

}  // namespace detail

// The command that starts a program in the current folder.
inline std::string inCurrentFolder(const std::string& fileName) {
#ifdef _WIN32
    return fileName;
#else
    return "./" + fileName;
#endif
}

#ifndef _WIN32
// One word for sh, whatever the text holds.
inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
#endif

// Runs the command line to its end. Empty stdinFile: the program reads the
// caller's own standard input. Not for several threads at once: a process's
// runs share its files for standard error and the read-only output.
inline ProgramRun runProgram(const std::string& commandLine, Stdout stdoutMode = Stdout::captured,
                             const std::string& stdinFile = "") {
    ProgramRun run;
    if (stdoutMode == Stdout::readOnlyFile) std::ofstream(detail::readOnlyFile()) << "opened for reading only\n";
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE err = CreateFileA(detail::errFile(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = stdinFile.empty() ? GetStdHandle(STD_INPUT_HANDLE)
                                  : CreateFileA(stdinFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherited,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    if (stdoutMode == Stdout::captured) {
        CreatePipe(&outRead, &outWrite, &inherited, 0);
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    } else {
        outWrite = CreateFileA(detail::readOnlyFile(), GENERIC_READ, FILE_SHARE_READ, &inherited, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outWrite;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::string mutableLine = commandLine;
    const BOOL started = CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    if (!started) run.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
    // Only the child holds the write ends now, so reading ends when it exits.
    CloseHandle(outWrite);
    CloseHandle(err);
    if (!stdinFile.empty()) CloseHandle(in);
    if (outRead) {
        if (started) detail::readAll(outRead, run.out);
        CloseHandle(outRead);
    }
    if (started) detail::awaitExit(process, run);
#else
    // Grouped, so that the redirections made here hold for every command of
    // the line.
    std::string full = "{ " + commandLine + "; }";
    if (!stdinFile.empty()) full += " <" + shellQuoted(stdinFile);
    if (stdoutMode == Stdout::readOnlyFile) full += std::string(" 1<") + detail::readOnlyFile();
    full += std::string(" 2>") + detail::errFile();
    if (FILE* pipe = popen(full.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (status != -1 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
#endif
    run.err = detail::takeFile(detail::errFile());
    if (stdoutMode == Stdout::readOnlyFile) std::remove(detail::readOnlyFile());
    return run;
}

}  // namespace testing_support
