// Runs a program and collects its exit status, its standard output as raw
// bytes, and its standard error.
//
// The command line goes through sh on POSIX systems, so it may carry
// redirections of its own; on Windows it is started directly, without cmd.
// Standard output is either captured or a file opened for reading only,
// where every write fails.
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
#endif

namespace testing_support {

#ifdef _WIN32
inline constexpr const char* kNewline = "\r\n";  // console text mode
#else
inline constexpr const char* kNewline = "\n";
#endif

enum class Stdout { captured, readOnlyFile };

struct ProgramRun {
    int exitCode = -1;  // -1: did not start or did not exit normally
    std::string out;
    std::string err;
};

namespace detail {

inline const char* const kErrFile = "run-program-stderr.txt";
inline const char* const kReadOnlyFile = "run-program-read-only.txt";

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

// The command that starts a program in the current folder.
inline std::string inCurrentFolder(const std::string& fileName) {
#ifdef _WIN32
    return fileName;
#else
    return "./" + fileName;
#endif
}

inline ProgramRun runProgram(const std::string& commandLine, Stdout stdoutMode = Stdout::captured) {
    ProgramRun run;
    if (stdoutMode == Stdout::readOnlyFile)
        std::ofstream(detail::kReadOnlyFile) << "opened for reading only\n";
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE err = CreateFileA(detail::kErrFile, GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    if (stdoutMode == Stdout::captured) {
        CreatePipe(&outRead, &outWrite, &inherited, 0);
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    } else {
        outWrite = CreateFileA(detail::kReadOnlyFile, GENERIC_READ, FILE_SHARE_READ, &inherited,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::string mutableLine = commandLine;
    const BOOL started = CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    // Only the child holds the write ends now, so reading ends when it exits.
    CloseHandle(outWrite);
    CloseHandle(err);
    if (outRead) {
        char buffer[4096];
        DWORD n = 0;
        while (started && ReadFile(outRead, buffer, sizeof buffer, &n, nullptr) && n > 0)
            run.out.append(buffer, n);
        CloseHandle(outRead);
    }
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) run.exitCode = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
#else
    std::string full = commandLine;
    if (stdoutMode == Stdout::readOnlyFile) full += std::string(" 1<") + detail::kReadOnlyFile;
    full += std::string(" 2>") + detail::kErrFile;
    if (FILE* pipe = popen(full.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
#endif
    run.err = detail::takeFile(detail::kErrFile);
    if (stdoutMode == Stdout::readOnlyFile) std::remove(detail::kReadOnlyFile);
    return run;
}

}  // namespace testing_support
