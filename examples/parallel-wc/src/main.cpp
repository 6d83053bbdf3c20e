// parallel-wc: counts the lines, words, characters and bytes of files, or of
// standard input, and the width of their widest line, as wc does in the
// current locale, with a reader thread and several worker threads (see
// Pipeline.h). Its command line, output and messages are wc's, with
// "parallel-wc" for "wc", and two options more: -j N and --chunk-size.
//
// Exit status: 0; 1 when an input could not be read, the output could not be
// written or the command line is bad.
#include "CommandLine.h"
#include "Console.h"
#include "Pipeline.h"
#include "Quote.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#ifndef PARALLEL_WC_VERSION
#define PARALLEL_WC_VERSION "1.0.0"
#endif

namespace {

constexpr const char* kHelp =
    "Usage: parallel-wc [OPTION]... [FILE]...\n"
    "  or:  parallel-wc [OPTION]... --files0-from=F\n"
    "Count the newlines, words and bytes of each FILE, as wc does, and print a\n"
    "total line when there is more than one FILE. A word is a run of printable\n"
    "characters between white space. The file is read on one thread and counted\n"
    "on several.\n"
    "\n"
    "With no FILE, or when FILE is -, standard input is counted.\n"
    "\n"
    "The options choose the counts; they are printed in this order: newlines,\n"
    "words, characters, bytes, longest line.\n"
    "  -c, --bytes            the number of bytes\n"
    "  -m, --chars            the number of characters\n"
    "  -l, --lines            the number of newlines\n"
    "  -w, --words            the number of words\n"
    "  -L, --max-line-length  the display width of the widest line\n"
    "      --files0-from=F    count the files named in F, each name ended by a\n"
    "                           NUL byte; names from standard input when F is -\n"
    "  -j, --jobs=N           count on N worker threads, 1 to 256 (default: one\n"
    "                           for each processor)\n"
    "      --chunk-size=BYTES read in chunks of BYTES (default: 1048576)\n"
    "      --help             print this help and exit\n"
    "      --version          print the version and exit\n";

const pwc::TextRules* rules = nullptr;  // set once in main

std::string quotedName(const std::string& name) { return pwc::quoted(name, pwc::Quoting::whenNeeded, *rules); }

void message(const std::string& text) {
    std::fflush(stdout);  // keeps the message between the lines around it
    std::fprintf(stderr, "parallel-wc: %s\n", text.c_str());
}

int usageProblem(const std::string& problem) {
    message(problem);
    std::fputs("Try 'parallel-wc --help' for more information.\n", stderr);
    return 1;
}

// The width of every number, chosen as wc chooses it before reading: the
// digits of the total size of the inputs that are regular files, and at least
// 7 when one is not (its size is unknown then); inputs that cannot be looked
// at do not count.
int numberWidth(const std::vector<pwc::Input>& inputs) {
    int minimum = 1;
    std::uint64_t regularTotal = 0;
    for (const pwc::Input& input : inputs) {
        if (!input.error.empty()) continue;
        const pwc::InputStatus status = pwc::inputStatus(input.name, input.isStdin);
        if (!status.known) continue;
        if (status.regular)
            regularTotal += status.size;
        else
            minimum = 7;
    }
    int width = 1;
    for (; regularTotal >= 10; regularTotal /= 10) ++width;
    return width < minimum ? minimum : width;
}

void printLine(const pwc::Counts& counts, const pwc::Wanted& wanted, int width, const std::string* name) {
    std::string line;
    const auto add = [&](bool want, std::uint64_t n) {
        if (!want) return;
        const std::string digits = std::to_string(n);
        if (!line.empty()) line += ' ';
        if (static_cast<int>(digits.size()) < width)
            line.append(static_cast<std::size_t>(width) - digits.size(), ' ');
        line += digits;
    };
    add(wanted.lines, counts.lines);
    add(wanted.words, counts.words);
    add(wanted.chars, counts.chars);
    add(wanted.bytes, counts.bytes);
    add(wanted.maxLine, counts.maxLine);
    // A newline in a name would break the line: such a name is quoted.
    if (name) line += ' ' + (name->find('\n') == std::string::npos ? *name : quotedName(*name));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// The names in the file F of --files0-from, as inputs; streaming: F is not a
// regular file, so wc would take its names as they come. False, with the
// problem said, when F cannot be read.
bool readNames(const std::string& from, std::vector<pwc::Input>& inputs, bool& streaming) {
    const bool fromStdin = from == "-";
    std::FILE* file = fromStdin ? stdin : std::fopen(from.c_str(), "rb");
    if (!file) {
        message("cannot open " + pwc::quoted(from, pwc::Quoting::always, *rules) +
                " for reading: " + std::strerror(errno));
        return false;
    }
    const pwc::InputStatus status = pwc::inputStatus(from, fromStdin);
    streaming = !status.regular;
    std::string all;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) all.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    if (!fromStdin) std::fclose(file);
    if (failed) {
        message(quotedName(from) + ": read error: " + std::strerror(error));
        return false;
    }
    std::size_t number = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        pwc::Input input{all.substr(at, end - at), false, {}, false};
        ++number;
        if (input.name.empty())
            input.error = quotedName(from) + ":" + std::to_string(number) + ": invalid zero-length file name";
        else if (fromStdin && input.name == "-")
            input.error = "when reading file names from stdin, no file name of '-' allowed";
        input.isStdin = input.name == "-";
        inputs.push_back(std::move(input));
        at = end + 1;
    }
    return true;
}

void warnAboutThreads(const pwc::Started& started, unsigned wanted) {
    std::string text;
    if (!started.readerThread && started.workers == 0)
        text = "no thread could be started; counting on the main thread";
    else if (!started.readerThread)
        text = "no reader thread could be started; reading on the main thread, with " +
               std::to_string(started.workers) + " of " + std::to_string(wanted) + " worker threads";
    else if (started.workers == 0)
        text = "no worker thread could be started; the reader counts alone";
    else if (started.workers < wanted)
        text = "only " + std::to_string(started.workers) + " of " + std::to_string(wanted) +
               " worker threads could be started";
    if (!text.empty()) message("warning: " + text);
}

// Everything but the command line's own problems.
int run(const pwc::CommandLine& line) {
    pwc::Options options;
    const unsigned cores = std::thread::hardware_concurrency();
    options.workers = line.workers != 0           ? line.workers
                      : cores == 0                ? 1
                      : cores < pwc::kMostWorkers ? cores
                                                  : pwc::kMostWorkers;
    options.chunkSize = line.chunkSize;
    pwc::readStdinAsBytes();

    std::vector<pwc::Input> inputs;
    bool streaming = false;
    bool named = true;
    bool usedStdin = false;
    if (line.files0) {
        if (!line.operands.empty())
            return usageProblem("extra operand " + pwc::quoted(line.operands[0], pwc::Quoting::always, *rules) +
                                "\nfile operands cannot be combined with --files0-from");
        if (!readNames(line.files0From, inputs, streaming)) return 1;
        usedStdin = line.files0From == "-";
    } else {
        for (const std::string& operand : line.operands) {
            pwc::Input input{operand, operand == "-", {}, false};
            if (operand.empty()) input.error = "invalid zero-length file name";
            inputs.push_back(std::move(input));
        }
        named = !inputs.empty();
        if (!named) inputs.push_back(pwc::Input{"", true, {}, false});
    }

    // Standard input that cannot be looked at is not read; wc says why and
    // prints zeros for it.
    for (pwc::Input& input : inputs) {
        if (!input.isStdin || !input.error.empty()) continue;
        usedStdin = true;
        const pwc::InputStatus status = pwc::inputStatus(input.name, true);
        if (status.known) continue;
        input.error = quotedName(named ? input.name : "standard input") + ": " + std::strerror(status.error);
        input.countsAfterError = true;
    }

    const int width = streaming || (line.wanted.howMany() == 1 && inputs.size() == 1) ? 1 : numberWidth(inputs);
    int status = 0;
    pwc::Counts total;
    const pwc::Counter counter(*rules, line.wanted.maxLine);
    pwc::countInputs(
        inputs, counter, options, [&](const pwc::Started& started) { warnAboutThreads(started, options.workers); },
        [&](std::size_t i, const pwc::FileResult& result) {
            const pwc::Input& input = inputs[i];
            if (!input.error.empty()) {
                message(input.error);
                status = 1;
            } else if (!result.error.empty()) {
                message(quotedName(named ? input.name : "standard input") + ": " + result.error);
                status = 1;
            }
            if (!result.showCounts) return;
            total += result.counts;
            printLine(result.counts, line.wanted, width, named ? &input.name : nullptr);
        });
    if (inputs.size() > 1) {
        const std::string name = "total";
        printLine(total, line.wanted, width, &name);
    }

    if (usedStdin) {
        if (const int error = pwc::closeStdin()) {
            message(std::string("-: ") + std::strerror(error));
            status = 1;
        }
    }
    return status;
}

// wc's last word when standard output could not take everything.
int finish(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("parallel-wc: write error\n", stderr);
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    std::setlocale(LC_ALL, "");
#endif
    try {
        const pwc::TextRules textRules = pwc::TextRules::current();
        rules = &textRules;
        const pwc::CommandLine line =
            pwc::parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), textRules);
        if (!line.problem.empty()) return usageProblem(line.problem);
        switch (line.action) {
        case pwc::CommandLine::Action::help: std::fputs(kHelp, stdout); return finish(0);
        case pwc::CommandLine::Action::version:
            std::fputs("parallel-wc " PARALLEL_WC_VERSION "\n", stdout);
            return finish(0);
        case pwc::CommandLine::Action::count: break;
        }
        return finish(run(line));
    } catch (const std::exception& e) {
        message(e.what());
        return finish(1);
    }
}
