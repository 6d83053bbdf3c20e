// The work done for each line, and the text of its result.
//
// A line is the bytes before a '\n' (or before the end of the input, for a
// last line without one), its '\n' excluded. Its result: its number (the
// first line is 1), the FNV-1a 64-bit hash of its bytes, its words (runs of
// bytes that are not white space: ' ', '\t', '\n', '\v', '\f', '\r'; every
// other byte, a NUL or a byte of a UTF-8 sequence included, is part of a
// word) and its length in bytes. No locale takes part.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace async_pipeline {

// One line on its way to a worker.
struct Job {
    std::uint64_t number = 0;
    std::string line;
};

// What a worker made of it.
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

inline Result analyse(const Job& job) noexcept {
    return Result{job.number, fnv1a64(job.line), countWords(job.line), job.line.size()};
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

}  // namespace async_pipeline
