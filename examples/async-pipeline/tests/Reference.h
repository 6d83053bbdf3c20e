// What the program's output must be, made without the program's code: the
// lines split with find, the hash as FNV-1a's definition gives it, the words
// counted by a string stream in the classic locale, the line printed with
// snprintf. And inputs to feed it.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

inline std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037u;  // the offset basis
    for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211u;
    return hash;
}

inline std::uint64_t words(std::string_view line) {
    std::istringstream in{std::string(line)};
    in.imbue(std::locale::classic());
    std::uint64_t n = 0;
    for (std::string word; in >> word;) ++n;
    return n;
}

inline std::string resultLine(std::uint64_t number, std::string_view line) {
    char text[128];
    std::snprintf(text, sizeof text, "%" PRIu64 "\t%016" PRIx64 "\t%" PRIu64 "\t%zu\n", number, fnv1a(line),
                  words(line), line.size());
    return text;
}

// The lines of `input`, the last one with or without its '\n'.
inline std::vector<std::string_view> lines(std::string_view input) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start < input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        out.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

inline std::string output(std::string_view input) {
    std::string out;
    std::uint64_t number = 0;
    for (std::string_view line : lines(input)) out += resultLine(++number, line);
    return out;
}

// `count` lines of up to `mostBytes` bytes each, every one ended by '\n':
// words of letters, digits, UTF-8 and other bytes above 0x7F, NUL, between
// runs of the six space bytes but '\n'; some lines empty, some all space.
inline std::string generatedLines(std::size_t count, std::size_t mostBytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    static constexpr char kWordBytes[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?-_'\"()"
        "\xc3\xa9\xc3\xbc\xe2\x82\xac\xff\x80\x01\x7f\0";
    const std::string_view wordBytes(kWordBytes, sizeof kWordBytes - 1);  // with the NUL
    const std::string_view spaceBytes(" \t\v\f\r");
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = random() % (mostBytes + 1);
        const bool allSpace = random() % 20 == 0;
        for (std::size_t at = 0; at < length; ++at) {
            const bool space = allSpace || random() % 6 == 0;
            text += space ? spaceBytes[random() % spaceBytes.size()] : wordBytes[random() % wordBytes.size()];
        }
        text += '\n';
    }
    return text;
}

}  // namespace reference
