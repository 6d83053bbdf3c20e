// parallel-wc: counts the lines, words and bytes of files, or of standard
// input, as `wc -l -w -c` does in the C locale, with a reader thread and
// several worker threads (see Pipeline.h).
//
// Exit status: 0; 1 when an input could not be read or the output could not
// be written; 2 for a bad command line.
#include "Console.h"
#include "Pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: parallel-wc [-j N] [FILE]...\n";
constexpr unsigned kMostWorkers = 256;

int usageError(const char* problem, const std::string& what) {
    std::fprintf(stderr, "parallel-wc: %s '%s'\n%s", problem, what.c_str(), kUsage);
    return 2;
}

// A whole decimal number from 1 to most; 0 when it is not one.
std::size_t parseCount(const std::string& text, std::size_t most) {
    if (text.empty() || text.size() > 10) return 0;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value <= most ? value : 0;
}

// The width of every number, chosen as GNU wc chooses it before reading: the
// digits of the total size of the inputs that are regular files, and at least
// 7 when one is not (its size is unknown then); inputs that cannot be looked
// at do not count.
int numberWidth(const std::vector<pwc::Input>& inputs) {
    int minimum = 1;
    std::uint64_t regularTotal = 0;
    for (const pwc::Input& input : inputs) {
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

// A name as wc shows it: as it is, unless it holds a newline, which would
// break the line; then quoted for a POSIX shell, with bytes that are not
// printable as $'...' escapes.
std::string shownName(const std::string& name) {
    if (name.find('\n') == std::string::npos) return name;
    std::string shown = "'";
    bool escaping = false;  // inside $'...' rather than '...'
    for (unsigned char c : name) {
        if (c == '\'') {
            shown += "'\\''";
            escaping = false;
        } else if (c >= 0x20 && c < 0x7F) {
            if (escaping) shown += "''";
            escaping = false;
            shown += static_cast<char>(c);
        } else {
            if (!escaping) shown += "'$'";
            escaping = true;
            static const char kLetters[] = "abtnvfr";  // for the bytes 7 to 13
            if (c >= 7 && c <= 13) {
                shown += '\\';
                shown += kLetters[c - 7];
            } else {
                shown += '\\';
                shown += static_cast<char>('0' + (c >> 6));
                shown += static_cast<char>('0' + ((c >> 3) & 7));
                shown += static_cast<char>('0' + (c & 7));
            }
        }
    }
    return shown + "'";
}

void printLine(const pwc::Counts& counts, int width, const std::string* name) {
    std::string line;
    for (std::uint64_t n : {counts.lines, counts.words, counts.bytes}) {
        const std::string digits = std::to_string(n);
        if (!line.empty()) line += ' ';
        if (static_cast<int>(digits.size()) < width)
            line.append(static_cast<std::size_t>(width) - digits.size(), ' ');
        line += digits;
    }
    if (name) line += ' ' + shownName(*name);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    pwc::Options options;
    const unsigned cores = std::thread::hardware_concurrency();
    options.workers = cores == 0 ? 1 : cores < kMostWorkers ? cores : kMostWorkers;

    std::vector<pwc::Input> inputs;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            inputs.push_back(pwc::Input{arg, arg == "-"});
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg.compare(0, 2, "-j") == 0) {
            std::string value = arg.substr(2);
            if (value.empty()) {
                if (i + 1 == argc) return usageError("option needs a number:", arg);
                value = argv[++i];
            }
            const std::size_t workers = parseCount(value, kMostWorkers);
            if (workers == 0) return usageError("number of workers from 1 to 256 expected, not", value);
            options.workers = static_cast<unsigned>(workers);
        } else if (arg.compare(0, 13, "--chunk-size=") == 0) {
            // For tests and tuning: chunk boundaries fall wherever they like.
            const std::size_t size = parseCount(arg.substr(13), std::size_t{1} << 30);
            if (size == 0) return usageError("chunk size in bytes expected, not", arg.substr(13));
            options.chunkSize = size;
        } else {
            return usageError("unknown option", arg);
        }
    }
    const bool named = !inputs.empty();
    if (!named) inputs.push_back(pwc::Input{"", true});
    pwc::readStdinAsBytes();

    const int width = numberWidth(inputs);
    int status = 0;
    pwc::Counts total;
    pwc::countInputs(inputs, options, [&](std::size_t i, const pwc::FileResult& result) {
        if (!result.error.empty()) {
            std::fflush(stdout);  // keeps the error between the lines around it
            std::fprintf(stderr, "parallel-wc: %s: %s\n",
                         named ? inputs[i].name.c_str() : "standard input", result.error.c_str());
            status = 1;
            return;
        }
        total += result.counts;
        printLine(result.counts, width, named ? &inputs[i].name : nullptr);
    });
    if (inputs.size() > 1) {
        const std::string name = "total";
        printLine(total, width, &name);
    }

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "parallel-wc: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
