// The work done for each line, the text of its result, and the batches of
// lines that the queues carry.
//
// A line is the bytes before a '\n' (or before the end of the input, for a
// last line without one), its '\n' excluded. Its result: its number (the
// first line is 1), the FNV-1a 64-bit hash of its bytes, its words (runs of
// bytes that are not white space: ' ', '\t', '\n', '\v', '\f', '\r'; every
// other byte, a NUL or a byte of a UTF-8 sequence included, is part of a
// word) and its length in bytes. No locale takes part.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace async_pipeline {

// What a worker makes of one line.
struct Result {
    std::uint64_t number = 0;
    std::uint64_t hash = 0;
    std::uint64_t words = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const Result&, const Result&) = default;
};

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325u;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3u;

constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    std::uint64_t hash = kFnvOffsetBasis;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

constexpr bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::uint64_t countWords(std::string_view bytes) noexcept {
    std::uint64_t words = 0;
    bool inWord = false;
    for (char c : bytes) {
        if (isSpace(c)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

inline Result analyse(std::uint64_t number, std::string_view line) noexcept {
    return Result{number, fnv1a64(line), countWords(line), line.size()};
}

// Appends n in `base`, padded with zeros to `width` digits.
inline void appendNumber(std::string& out, std::uint64_t n, int base = 10, std::size_t width = 0) {
    char digits[20];  // the most a 64-bit number has, in decimal
    const char* end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
    const auto count = static_cast<std::size_t>(end - digits);
    if (count < width) out.append(width - count, '0');
    out.append(digits, count);
}

// Appends "<number>\t<hash as 16 lower-case hex digits>\t<words>\t<bytes>\n".
inline void appendLine(std::string& out, const Result& result) {
    appendNumber(out, result.number);
    out += '\t';
    appendNumber(out, result.hash, 16, 16);
    out += '\t';
    appendNumber(out, result.words);
    out += '\t';
    appendNumber(out, result.bytes);
    out += '\n';
}

// Lines on their way to a worker: whole lines, each with its '\n', but for
// the last line of the input, which may have none. A batch is the lines that
// one read ended, so that a hand-off through a queue, which costs more than
// the work on a short line, comes once for many of them.
struct Batch {
    std::uint64_t sequence = 0;     // the first batch is 1
    std::uint64_t firstNumber = 0;  // the number of its first line
    std::string lines;
};

// What a worker made of a batch: the text of its lines' results.
struct Output {
    std::uint64_t sequence = 0;  // the batch's
    std::uint64_t count = 0;     // its lines
    std::string text;
};

// The lines in `bytes`, the last one with or without its '\n'.
inline std::uint64_t countLines(std::string_view bytes) noexcept {
    const auto newlines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    return newlines + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

// The result line of each line of the batch, numbered on from its first.
inline Output resultsOf(const Batch& batch) {
    Output output{batch.sequence, 0, {}};
    const std::string_view lines(batch.lines);
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        appendLine(output.text, analyse(batch.firstNumber + output.count, lines.substr(start, end - start)));
        ++output.count;
        start = end + 1;
    }
    return output;
}

}  // namespace async_pipeline
