// async-pipeline: reads lines from standard input, works on each on a pool
// of threads, and writes one result line for each to standard output, in
// input order (Pipeline.h; the work and the line's format in LineWork.h; the
// command line and the exit status in CommandLine.h).
#include "CommandLine.h"
#include "Pipeline.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

void message(const std::string& text) { std::fprintf(stderr, "async-pipeline: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const async_pipeline::CommandLine commandLine =
        async_pipeline::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!commandLine.error.empty()) {
        message(commandLine.error);
        std::fputs("Try 'async-pipeline --help'.\n", stderr);
        return 2;
    }
    if (commandLine.help) {
        std::fputs(async_pipeline::kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    // A reader of the output that has gone is a write error like any other.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        const async_pipeline::Outcome outcome =
            async_pipeline::run(STDIN_FILENO, STDOUT_FILENO, commandLine.options);
        if (!outcome.failure) return 0;
        const std::string written =
            std::to_string(outcome.linesWritten) + (outcome.linesWritten == 1 ? " line" : " lines") + " written";
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const async_pipeline::Interrupted& e) {
            message(std::string(e.what()) + "; " + written);
            // Ends by the same signal, now that the pipeline is down, so that
            // whoever started this program sees it stopped by the signal: a
            // shell gives the status 128+N and stops a script that ran it.
            ::signal(e.signal(), SIG_DFL);
            ::raise(e.signal());
            return 128 + e.signal();
        } catch (const std::exception& e) {
            message(std::string(e.what()) + "; " + written);
            return 1;
        }
    } catch (const std::exception& e) {
        message(e.what());
        return 1;
    }
}
