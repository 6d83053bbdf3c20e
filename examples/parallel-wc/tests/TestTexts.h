// Texts that the tests count: every kind of byte and character that wc
// treats in a way of its own, and generated mixtures of them; and switching
// to a UTF-8 locale where the machine has one.
#pragma once

#include <clocale>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pwc_test {

struct NamedText {
    const char* name;
    std::string bytes;
};

// A small deterministic generator, so that a failure can be run again.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

inline std::string allBytes(int rounds) {
    std::string bytes;
    for (int round = 0; round < rounds; ++round)
        for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
    return bytes;
}

// Runs of words, white space of every kind (ASCII and Unicode, no-break
// spaces among them), control bytes, multibyte characters of every length
// and width, and invalid, overlong and cut sequences, of random lengths.
inline std::string mixedText(std::size_t size, std::uint64_t seed) {
    // clang-format off: a table, laid out by hand
    static const std::vector<std::string> pieces = {
        "abc",
        "xyz019",
        " ",
        "\t",
        "\n",
        "\v",
        "\f",
        "\r",
        "\r\n",
        "\x01",
        "\x1b",
        "\x7f",
        "\0",
        "\xc3\xa9",
        "\xe6\x97\xa5",
        "\xf0\x9f\x98\x80",
        "\xcc\x81",
        "\xc2\xa0",
        "\xe2\x80\x83",
        "\xe3\x80\x80",
        "\xe2\x80\xaf",
        "\xe2\x81\xa0",
        "\xe2\x80\xa8",
        "\xc2\x85",
        "\xe2\x80\x8b",
        "\xef\xbb\xbf",
        "\x80",
        "\xbf\xbf",
        "\xc3",
        "\xe6\x97",
        "\xf0\x9f\x98",
        "\xc0\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf8\x88\x80\x80\x80",
        "\xfc\x84\x80\x80\x80\x80",
        "\xfe",
        "\xff",
        "\xe0\x80\x80",
    };
    // clang-format on
    Random random(seed);
    std::string text;
    text.reserve(size + 8);
    while (text.size() < size) {
        const std::string& piece = pieces[random.below(static_cast<std::uint32_t>(pieces.size()))];
        const std::string bytes = piece.empty() ? std::string(1, '\0') : piece;
        for (std::uint32_t n = 1 + random.below(random.below(4) == 0 ? 12 : 3); n > 0; --n) text += bytes;
    }
    text.resize(size);
    return text;
}

inline std::vector<NamedText> edgeTexts() {
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"one newline", "\n"},
        {"no final newline", "two words\nand three more"},
        {"only white space", " \t\n\v\f\r  \n\n\t\t   \r\n"},
        {"every byte", allBytes(3)},
        {"nothing printable", std::string("\x01\x02\x80\xff\x7f\n\x1b\0\0", 9)},
        {"inside words",
         "a\x01"
         "b \x80 c\x7f\x80 d\xff\xfe"
         "e\t\x01\x02 f"},
        {"NUL bytes", std::string("a\0b \0 c\0\0d\n\0", 12)},
        {"CRLF", "one two\r\nthree\r\n\r\nfour five six\r\n"},
        {"accents and CJK", "caf\xc3\xa9 na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n"},
        {"Unicode spaces",
         "a\xc2\xa0"
         "b\xe2\x80\x83"
         "c\xe3\x80\x80"
         "d\xe2\x80\xaf"
         "e f\xe2\x80\x87"
         "g\xe2\x81\xa0"
         "h\n"},
        {"invisible and unprintable",
         "a\xe2\x80\xa8"
         "b \xc2\x85 c\xe2\x80\x8b \xe2\x80\x8b d\xef\xbb\xbf"
         "e\n"},
        {"invalid UTF-8",
         "a\xff"
         "b c\xc3 d\xe6\x97"
         "e \x80\x80x \xc0\x80 \xed\xa0\x80 \xe0\x80\x80\n"},
        {"long forms",
         "a \xf4\x90\x80\x80 b\xf8\x88\x80\x80\x80"
         "c \xfc\x84\x80\x80\x80\x80\n"},
        {"cut at the end", "abc \xe6\x97"},
        {"tabs and widths", "ab\tc\n\tx\ty\n\xe6\x97\xa5\xe6\x9c\xac\tz\ne\xcc\x81\xcc\x81x\t\n"},
        {"carriage return and form feed", "abcdef\rde\nabcde\fxy\nabcde\vxyz\n"},
        {"emoji", "\xf0\x9f\x98\x80 \xf0\x9f\x98\x80\xf0\x9f\x98\x80x\n"},
        {"wide line", std::string(300, 'w') + "\t" + std::string(40, ' ') + "\xe6\x97\xa5\n" + "short\n"},
    };
}

// Switches the whole process to a UTF-8 locale, or says there is none; the
// destructor switches back to C.
class Utf8Locale {
public:
    Utf8Locale() {
#ifndef _WIN32
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (std::setlocale(LC_ALL, name)) {
                name_ = name;
                break;
            }
#endif
    }
    ~Utf8Locale() { std::setlocale(LC_ALL, "C"); }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

    bool there() const noexcept { return !name_.empty(); }

private:
    std::string name_;
};

}  // namespace pwc_test
