// The command line, read as wc's is read (GNU getopt_long): options and
// operands in any order, unless POSIXLY_CORRECT is set, when the first
// operand ends the options; "--" ends them too; short options may share one
// argument ("-lwc", "-j4"); a long option may be shortened to any prefix that
// names only one ("--li"); --help and --version act as soon as they are met.
//
// parseCommandLine returns what it read, or the first problem as the message
// that goes after "parallel-wc: " (the "Try ..." line is the caller's).
#pragma once

#include "Quote.h"
#include "WordCount.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace pwc {

inline constexpr unsigned kMostWorkers = 256;
inline constexpr std::size_t kMostChunkSize = std::size_t{1} << 30;

struct CommandLine {
    enum class Action { count, help, version };
    Action action = Action::count;
    Wanted wanted;  // none asked for: lines, words and bytes
    bool files0 = false;
    std::string files0From;
    unsigned workers = 0;  // 0: one for each core
    std::size_t chunkSize = std::size_t{1} << 20;
    std::vector<std::string> operands;
    std::string problem;  // empty when the command line is good
};

namespace detail {

// A whole decimal number from 1 to most; 0 when it is not one.
inline std::size_t parseCount(const std::string& text, std::size_t most) {
    if (text.empty() || text.size() > 10) return 0;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value <= most ? value : 0;
}

struct LongOption {
    const char* name;
    bool takesValue;
    char same;  // the short option it stands for; 0 when none
};

// clang-format off: a table, laid out by hand
inline constexpr LongOption kLongOptions[] = {
    {"bytes", false, 'c'}, {"chars", false, 'm'},           {"lines", false, 'l'},
    {"words", false, 'w'}, {"max-line-length", false, 'L'}, {"files0-from", true, 0},
    {"jobs", true, 'j'},   {"chunk-size", true, 0},         {"help", false, 0},
    {"version", false, 0},
};
// clang-format on

class Parser {
public:
    Parser(const TextRules& rules, CommandLine& line) : rules_(&rules), line_(&line) {}

    // Applies one option and its value; false on a problem.
    bool apply(const std::string& name, char option, const std::string& value) {
        switch (option) {
        case 'c': line_->wanted.bytes = true; return true;
        case 'm': line_->wanted.chars = true; return true;
        case 'l': line_->wanted.lines = true; return true;
        case 'w': line_->wanted.words = true; return true;
        case 'L': line_->wanted.maxLine = true; return true;
        case 'j': {
            const std::size_t workers = parseCount(value, kMostWorkers);
            if (workers == 0)
                return fail("invalid number of worker threads: " + quoted(value, Quoting::always, *rules_) +
                            " (1 to 256)");
            line_->workers = static_cast<unsigned>(workers);
            return true;
        }
        default: break;
        }
        if (name == "files0-from") {
            line_->files0 = true;
            line_->files0From = value;
        } else if (name == "chunk-size") {
            const std::size_t size = parseCount(value, kMostChunkSize);
            if (size == 0)
                return fail("invalid chunk size: " + quoted(value, Quoting::always, *rules_) +
                            " (1 to 1073741824 bytes)");
            line_->chunkSize = size;
        } else if (name == "help") {
            line_->action = CommandLine::Action::help;
        } else if (name == "version") {
            line_->action = CommandLine::Action::version;
        }
        return true;
    }

    bool fail(const std::string& problem) {
        line_->problem = problem;
        return false;
    }

    // args[i] is "--name" or "--name=value"; may take args[i + 1] as value.
    bool longOption(const std::vector<std::string>& args, std::size_t& i) {
        const std::string& arg = args[i];
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const LongOption* found = nullptr;
        std::vector<const LongOption*> prefixed;
        for (const LongOption& option : kLongOptions) {
            if (name == option.name) {
                found = &option;
                break;
            }
            if (std::string(option.name).compare(0, name.size(), name) == 0) prefixed.push_back(&option);
        }
        if (!found && prefixed.size() == 1) found = prefixed.front();
        if (!found && prefixed.size() > 1) {
            std::string problem = "option '" + arg.substr(0, equals) + "' is ambiguous; possibilities:";
            for (const LongOption* option : prefixed) problem += std::string(" '--") + option->name + "'";
            return fail(problem);
        }
        if (!found) return fail("unrecognized option '" + arg + "'");
        std::string value;
        if (equals != std::string::npos) {
            if (!found->takesValue)
                return fail(std::string("option '--") + found->name + "' doesn't allow an argument");
            value = arg.substr(equals + 1);
        } else if (found->takesValue) {
            if (i + 1 == args.size())
                return fail(std::string("option '--") + found->name + "' requires an argument");
            value = args[++i];
        }
        return apply(found->name, found->same, value);
    }

    // args[i] is "-" followed by one or more short options.
    bool shortOptions(const std::vector<std::string>& args, std::size_t& i) {
        const std::string& arg = args[i];
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const char option = arg[k];
            if (option == 'j') {
                std::string value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 == args.size()) return fail("option requires an argument -- 'j'");
                    value = args[++i];
                }
                return apply("", 'j', value);
            }
            if (std::string("cmlwL").find(option) == std::string::npos)
                return fail(std::string("invalid option -- '") + option + "'");
            apply("", option, "");
        }
        return true;
    }

private:
    const TextRules* rules_;
    CommandLine* line_;
};

}  // namespace detail

inline CommandLine parseCommandLine(const std::vector<std::string>& args, const TextRules& rules) {
    CommandLine line;
    detail::Parser parser(rules, line);
    const bool inOrder = std::getenv("POSIXLY_CORRECT") != nullptr;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            line.operands.push_back(arg);
            if (inOrder) optionsEnded = true;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const bool good = arg[1] == '-' ? parser.longOption(args, i) : parser.shortOptions(args, i);
        if (!good || line.action != CommandLine::Action::count) return line;
    }
    if (!line.wanted.any()) line.wanted.lines = line.wanted.words = line.wanted.bytes = true;
    return line;
}

}  // namespace pwc
