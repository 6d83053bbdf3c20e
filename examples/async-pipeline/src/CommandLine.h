// The command line: async-pipeline [-j N | --workers=N] [--queue=N] [--help].
#pragma once

#include "Pipeline.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace async_pipeline {

// Turns the program's argument strings into a CommandLine value and holds the help text.
// parseCommandLine walks the arguments once, left to right, passes each option's text through
// detail::count and stores the number in options. Failure is reported through the error string, so
// a caller has to look at it before using options. The limits below are also written out in the
// usage text and the error messages, and have to change together with them.
inline constexpr unsigned kMostWorkers = 256;
inline constexpr std::size_t kMostQueued = 1000000;

inline constexpr const char* kUsage =
    "Usage: async-pipeline [-j N] [--queue=N] < INPUT\n"
    "Reads lines from standard input, works on them on N threads, and writes one\n"
    "line for each to standard output, in input order:\n"
    "  NUMBER<TAB>HASH<TAB>WORDS<TAB>BYTES\n"
    "where HASH is the line's FNV-1a 64-bit hash in 16 hex digits, WORDS its runs\n"
    "of bytes other than white space, BYTES its length (its '\\n' not counted).\n"
    "\n"
    "  -j, --workers=N  worker threads, 1 to 256 (default: 4)\n"
    "      --queue=N    batches of lines waiting for a worker, and of results\n"
    "                   waiting to be written, at most (a batch: the whole lines\n"
    "                   of one read, up to 64 KiB); 1 to 1000000 (default: 64)\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "SIGINT (Ctrl-C) or SIGTERM stops the reading: the lines already taken in are\n"
    "worked on and written, then it ends by that signal (a shell's status 130 or\n"
    "143).\n"
    "\n"
    "Exit status: 0 when all of the input was read and written; 1 when reading\n"
    "or writing failed; 2 for a bad command line.\n";

// After an error, options still holds what was parsed before the bad argument. help and error can
// both be set, as by "--help --bogus".
struct CommandLine {
    Options options;
    bool help = false;
    std::string error;  // empty: the command line is good
};

namespace detail {

// A decimal number from 1 to `most`, digits only.
inline std::optional<std::uint64_t> count(std::string_view text, std::uint64_t most) {
    // Seven digits are just enough for 1000000, and the cap keeps the sum below from overflowing.
    // A larger limit needs a longer cap. Leading zeros count: "007" gives 7, but "00000001" is
    // refused.
    if (text.empty() || text.size() > 7) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value < 1 || value > most) return std::nullopt;
    return value;
}

}  // namespace detail

// The program's own name must not be among the arguments, since index 0 is parsed like the rest.
// When an option is repeated, the last one wins.
inline CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            parsed.help = true;
            continue;
        }
        // An option with a value: "-jN", "--workers=N", or the value as the
        // next argument.
        std::string_view name;
        std::optional<std::string> value;
        if (argument.rfind("-j", 0) == 0 && argument.rfind("--", 0) != 0) {
            name = "-j";
            if (argument.size() > 2) value = argument.substr(2);
        } else if (argument == "--workers" || argument.rfind("--workers=", 0) == 0) {
            name = "--workers";
        } else if (argument == "--queue" || argument.rfind("--queue=", 0) == 0) {
            name = "--queue";
        } else {
            parsed.error = "unknown argument '" + argument + "'";
            return parsed;
        }
        // Skips the '=': "--workers=8" gives "8". "--workers=" gives an empty but present value,
        // so count refuses it and the next argument is not taken instead.
        if (!value && argument.size() > name.size()) value = argument.substr(name.size() + 1);
        // Advancing i keeps the value from being parsed again as an option. The next argument is
        // taken whatever it looks like, so "-j --help" fails as a bad number.
        if (!value && i + 1 < arguments.size()) value = arguments[++i];
        if (!value) {
            parsed.error = "option '" + std::string(name) + "' needs a number";
            return parsed;
        }
        if (name == "--queue") {
            const auto n = detail::count(*value, kMostQueued);
            if (!n) {
                parsed.error = "the queue's size must be 1 to 1000000, not '" + *value + "'";
                return parsed;
            }
            parsed.options.queueCapacity = static_cast<std::size_t>(*n);
        } else {
            const auto n = detail::count(*value, kMostWorkers);
            if (!n) {
                parsed.error = "the number of workers must be 1 to 256, not '" + *value + "'";
                return parsed;
            }
            parsed.options.workers = static_cast<unsigned>(*n);
        }
    }
    return parsed;
}

}  // namespace async_pipeline
