// Runs a command line through the system's shell (sh, or cmd on Windows)
// and collects its exit status, its standard output as raw bytes, and its
// standard error.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace testing_support {

#ifdef _WIN32
inline constexpr const char* kNewline = "\r\n";  // console text mode
#else
inline constexpr const char* kNewline = "\n";
#endif

struct ProgramRun {
    int exitCode = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Redirections for standard output may be part of the command line;
// standard error is taken here.
inline ProgramRun runCommand(const std::string& commandLine) {
    const std::string errFile = "run-program-stderr.txt";
    const std::string full = commandLine + " 2>" + errFile;
    ProgramRun run;
#ifdef _WIN32
    FILE* pipe = _popen(full.c_str(), "rb");
#else
    FILE* pipe = popen(full.c_str(), "r");
#endif
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
#ifdef _WIN32
    run.exitCode = _pclose(pipe);
#else
    const int status = pclose(pipe);
    run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    std::ifstream err(errFile, std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    err.close();
    std::remove(errFile.c_str());
    return run;
}

// The command that starts a program in the current folder.
inline std::string inCurrentFolder(const std::string& fileName) {
#ifdef _WIN32
    return fileName;
#else
    return "./" + fileName;
#endif
}

}  // namespace testing_support
