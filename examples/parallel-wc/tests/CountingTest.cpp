// The counting core: the UTF-8 decoder against the C library's mbrtowc, and
// the counts of whole texts and of the same texts in chunks of every size
// against a plain count of this test's own, written from wc's rules with the
// C library's character functions, in the C locale and in UTF-8.
#include "Locale.h"
#include "TestTexts.h"
#include "WordCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pwc::Counter;
using pwc::Counts;
using pwc::FileCounter;
using pwc::TextRules;
using pwc_test::NamedText;

// mbrtowc's verdict on bytes, in decodeUtf8's terms.
int mbrtowcLength(const unsigned char* bytes, std::size_t size, char32_t& codePoint) {
    // A fresh state for each call, so an unfinished sequence from an earlier call cannot run into
    // this one.
    std::mbstate_t state{};
    wchar_t wide = 0;
    const std::size_t n = std::mbrtowc(&wide, reinterpret_cast<const char*>(bytes), size, &state);
    // -1 stands for an invalid sequence and 0 for one that is cut short; codePoint is left as it
    // was in both cases.
    if (n == static_cast<std::size_t>(-1)) return -1;
    if (n == static_cast<std::size_t>(-2)) return 0;
    codePoint = static_cast<char32_t>(wide);
    // mbrtowc returns 0 for a NUL character, which still takes up one byte.
    return n == 0 ? 1 : static_cast<int>(n);
}

TEST(Utf8Decoding, AgreesWithMbrtowc) {
    pwc_test::Utf8Locale utf8;
    // mbrtowc decodes by the current locale, so without a UTF-8 one there is nothing to compare
    // with.
    if (!utf8.there()) GTEST_SKIP() << "no UTF-8 locale on this machine";
    // Every first and second byte, a choice of third bytes and later ones,
    // each at every length from one byte on.
    const std::vector<unsigned char> later = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                              0x9F, 0xA0, 0xBF, 0xC0, 0xC3, 0xFF};
    // Counts every mismatch, though only the first ten are printed: the loops make over 14 million
    // comparisons, and one wrong rule could fail a great many.
    int failures = 0;
    const auto compare = [&](const unsigned char* bytes, std::size_t size) {
        char32_t ours = 0;
        char32_t theirs = 0;
        const int length = pwc::decodeUtf8(bytes, size, ours);
        const int expected = mbrtowcLength(bytes, size, theirs);
        // Code points are compared only when a character was decoded. The increment comes after
        // the &&, so it runs for mismatches alone.
        if ((length != expected || (length > 0 && ours != theirs)) && ++failures <= 10) {
            std::string shown;
            for (std::size_t i = 0; i < size; ++i) shown += " " + std::to_string(bytes[i]);
            ADD_FAILURE() << "bytes" << shown << ": decodeUtf8 " << length << " U+" << std::hex
                          << static_cast<unsigned>(ours) << ", mbrtowc " << std::dec << expected << " U+"
                          << std::hex << static_cast<unsigned>(theirs);
        }
    };
    unsigned char bytes[6];
    // Starts at 0x80, leaving out the one-byte ASCII characters.
    for (unsigned first = 0x80; first < 0x100; ++first) {
        bytes[0] = static_cast<unsigned char>(first);
        compare(bytes, 1);
        for (unsigned second = 0; second < 0x100; ++second) {
            bytes[1] = static_cast<unsigned char>(second);
            compare(bytes, 2);
            for (unsigned char third : later) {
                bytes[2] = third;
                compare(bytes, 3);
                for (unsigned char rest : later) {
                    // The fourth to sixth bytes share one value, which keeps the number of
                    // combinations down while still trying lengths beyond the four bytes of the
                    // longest UTF-8 character.
                    bytes[3] = bytes[4] = bytes[5] = rest;
                    for (std::size_t size = 4; size <= 6; ++size) compare(bytes, size);
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// wc's rules, one character at a time, straight from the C library.
Counts plainCount(const std::string& text, bool utf8) {
    Counts counts;
    bool inWord = false;
    std::uint64_t column = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = bytes[at];
        std::size_t length = 1;
        if (utf8 && c >= 0x80) {
            const int n = mbrtowcLength(bytes + at, text.size() - at, c);
            // Moves on by a single byte, so decoding is tried again at the next one. The word and
            // the column stay as they are: "a", 0xFF, "b" makes 3 bytes, 2 characters and 1 word.
            if (n <= 0) {
                ++counts.bytes;
                ++at;
                continue;  // no character: a byte only
            }
            length = static_cast<std::size_t>(n);
        }
        counts.bytes += length;
        at += length;
        ++counts.chars;
        const auto wide = static_cast<wint_t>(c);
        // In the C locale a byte from 0x80 up is a character but not printable, so it neither
        // starts a word nor widens the line.
        const bool printable = utf8 ? std::iswprint(wide) != 0 : (c >= 0x20 && c < 0x7F);
        // The no-break spaces, named here because iswspace may deny that they are spaces; they
        // part words all the same.
        const bool noBreak = c == 0xA0 || c == 0x2007 || c == 0x202F || c == 0x2060;
        const bool space =
            c == ' ' || (c >= '\t' && c <= '\r') || (utf8 && printable && (std::iswspace(wide) || noBreak));
        // A character that is neither space nor printable changes nothing: "a", 0x01, "b" is one
        // word. A word is counted at its first printable character.
        if (space)
            inWord = false;
        else if (printable && !inWord)
            ++counts.words, inWord = true;
        if (c == '\n') ++counts.lines;
        // All three end a line for its width, but only '\n' adds to the line count.
        if (c == '\n' || c == '\r' || c == '\f') {
            counts.maxLine = std::max(counts.maxLine, column);
            column = 0;
        } else if (c == '\t') {
            // On to the next multiple of 8: column 3 goes to 8, and column 8 to 16.
            column = (column / 8 + 1) * 8;
        } else if (printable) {
#ifdef _WIN32
            column += 1;
#else
            // wcwidth gives 0 for combining characters and -1 for unprintable ones; a negative
            // width must not reach the unsigned column.
            const int width = utf8 ? ::wcwidth(static_cast<wchar_t>(c)) : 1;
            column += width > 0 ? static_cast<std::uint64_t>(width) : 0;
#endif
        }
    }
    // The last line may have no newline to close it.
    counts.maxLine = std::max(counts.maxLine, column);
    return counts;
}

// Comparing one string lets a failure show all five counts side by side.
std::string describe(const Counts& c) {
    return std::to_string(c.lines) + " lines, " + std::to_string(c.words) + " words, " + std::to_string(c.chars) +
           " chars, " + std::to_string(c.bytes) + " bytes, widest " + std::to_string(c.maxLine);
}

// Counts text cut into chunks at the given places.
Counts countInChunks(const Counter& counter, const std::string& text, const std::vector<std::size_t>& cuts) {
    FileCounter file(counter);
    std::size_t from = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t cut : cuts) {
        // Skips a cut that would make an empty chunk or lie at or past the end. Cuts must come in
        // rising order to be used: 2 and 4 split 5 bytes into 2, 2 and 1.
        if (cut <= from || cut >= text.size()) continue;
        file.add(counter.count(bytes + from, cut - from));
        from = cut;
    }
    // An empty text still goes through as one chunk of no bytes, so that case is counted too.
    if (from < text.size() || text.empty()) file.add(counter.count(bytes + from, text.size() - from));
    return file.total();
}

// Size 10 and n 4 give cuts at 4 and 8; a size up to n gives none. n must be at least 1, or the
// loop would not advance.
std::vector<std::size_t> everyNth(std::size_t size, std::size_t n) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = n; at < size; at += n) cuts.push_back(at);
    return cuts;
}

struct CountCase {
    NamedText text;
    bool utf8;
};

// By name: GoogleTest would otherwise print the bytes of the case, padding
// included, which valgrind rightly calls uninitialised.
void PrintTo(const CountCase& c, std::ostream* out) { *out << (c.utf8 ? "UTF-8 " : "C ") << c.text.name; }

// GoogleTest takes only letters, digits and underscores in these names and wants each one unique.
// "mixed 1" becomes "utf8_mixed_1" or "C_mixed_1", so the prefix keeps the two runs of a text
// apart.
std::string caseName(const testing::TestParamInfo<CountCase>& info) {
    std::string name = std::string(info.param.utf8 ? "utf8_" : "C_") + info.param.text.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class Counting : public testing::TestWithParam<CountCase> {};

TEST_P(Counting, WholeAndInChunksOfEverySizeAsWcCounts) {
    const CountCase& param = GetParam();
    pwc_test::Utf8Locale utf8;
    if (param.utf8 && !utf8.there()) GTEST_SKIP() << "no UTF-8 locale on this machine";
    // Has to come before TextRules::current() and plainCount, which both depend on the locale in
    // force.
    if (!param.utf8) std::setlocale(LC_ALL, "C");
    const TextRules rules = TextRules::current();
    // Stops the test if the rules see another encoding than the case names, as every comparison
    // after it would mislead.
    ASSERT_EQ(rules.encoding() == TextRules::Encoding::utf8, param.utf8);
    const std::string& text = param.text.bytes;
    const Counts expected = plainCount(text, param.utf8);

    const Counter withWidths(rules, true);
    const Counter withoutWidths(rules, false);
    // The first entry has no cuts and so counts the text whole.
    std::vector<std::vector<std::size_t>> cutsList = {{}};
    // With n = 1 each byte is its own chunk, so every multibyte character, word and line is split
    // at every possible place.
    for (std::size_t n = 1; n <= 9; ++n) cutsList.push_back(everyNth(text.size(), n));
    // Seeded by the text's size, so a failing set of cuts comes back on the next run.
    pwc_test::Random random(text.size());
    // A text of fewer than two bytes has no place for a cut.
    for (int round = 0; round < 20 && text.size() > 1; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; (at += 1 + random.below(13)) < text.size();) cuts.push_back(at);
        cutsList.push_back(cuts);
    }
    for (const auto& cuts : cutsList) {
        const std::string where =
            cuts.empty() ? "whole"
                         : std::to_string(cuts.size()) + " cuts, first at " + std::to_string(cuts.front());
        const Counts got = countInChunks(withWidths, text, cuts);
        EXPECT_EQ(describe(got), describe(expected)) << where;
        Counts fast = countInChunks(withoutWidths, text, cuts);
        // Overwritten so that the other four counts can still be compared as one string. In UTF-8
        // the width is checked even for the counter made without widths.
        if (!param.utf8) fast.maxLine = expected.maxLine;  // not counted the fast way
        EXPECT_EQ(describe(fast), describe(expected)) << where << ", without widths";
    }
}

std::vector<CountCase> countCases() {
    std::vector<CountCase> cases;
    std::vector<NamedText> texts = pwc_test::edgeTexts();
    // Sizes run from 1000 for seed 1 to 4500 for seed 6. A further seed needs a further entry in
    // names.
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        static const char* names[] = {"mixed 1", "mixed 2", "mixed 3", "mixed 4", "mixed 5", "mixed 6"};
        texts.push_back({names[seed - 1], pwc_test::mixedText(300 + 700 * seed, seed)});
    }
    for (const NamedText& text : texts)
        for (bool utf8 : {false, true}) cases.push_back({text, utf8});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Texts, Counting, testing::ValuesIn(countCases()), caseName);

// A tab's width depends on the column where it starts, which a chunk counted on its own does not
// know: "a\t" ends at column 8 from column 0, but at 16 from column 7.
TEST(Span, JoinsAsTheColumnsWouldRun) {
    // Widths and tabs in every order, joined two by two, against one run.
    const std::vector<std::string> pieces = {"", "a", "\t", "ab\t", "\tab", "abcdefghi\t\tx", "\t\t", "abcdefg"};
    const auto spanOf = [](const std::string& piece) {
        pwc::Span span;
        for (char c : piece)
            if (c == '\t')
                span.addTab();
            else
                span.addWidth(1);
        return span;
    };
    // The starts lie on a tab stop, just before one, just after one and in between; 13 repeats 5
    // one stop further on.
    for (const std::string& a : pieces)
        for (const std::string& b : pieces)
            for (std::uint64_t start : {0u, 1u, 5u, 7u, 8u, 13u}) {
                pwc::Span joined = spanOf(a);
                joined.append(spanOf(b));
                // The right side is built in one run without append, so it serves as the reference
                // for the joined span.
                EXPECT_EQ(joined.from(start), spanOf(a + b).from(start))
                    << "'" << a << "' then '" << b << "' from column " << start;
            }
}

}  // namespace
