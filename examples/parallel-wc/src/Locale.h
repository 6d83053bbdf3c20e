// What the current locale says about characters, as far as counting them and
// quoting names need it, and the UTF-8 decoding that goes with it.
//
// TextRules::current() reads the locale that setlocale(LC_ALL, "") chose:
// in a UTF-8 locale a character is decoded from one to six bytes, as the C
// library's mbrtowc decodes UTF-8; in any other locale a byte is a character.
// Each character has a class: its kind for words, its display width, and
// whether it is a tab or ends a line for the longest-line count, and whether
// it is printable. The classes follow wc: a printable character that is
// white space (iswspace, or a no-break space unless POSIXLY_CORRECT is set)
// separates words, as do the six ASCII space bytes; any other printable
// character is part of a word; a character that is not printable changes
// nothing. Bytes that are not a valid character are of no kind and no width.
//
// A TextRules is immutable once made; any thread may read it.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#ifndef _WIN32
#include <langinfo.h>
#endif

namespace pwc {

// What a character does to the word state.
enum CharKind : std::uint8_t { kOther = 0, kSpace = 1, kWord = 2 };

// A character's class, packed in a byte.
namespace cls {
inline constexpr std::uint8_t kKindMask = 0x03;
inline constexpr int kWidthShift = 2;  // width 0 to 2 in bits 2 and 3
inline constexpr std::uint8_t kTab = 0x10;
inline constexpr std::uint8_t kLineEnd = 0x20;  // '\n', '\r' and '\f' end a line for -L
inline constexpr std::uint8_t kNewline = 0x40;  // '\n', which -l counts
inline constexpr std::uint8_t kPrintable = 0x80;

constexpr CharKind kind(std::uint8_t c) noexcept { return static_cast<CharKind>(c & kKindMask); }
constexpr unsigned width(std::uint8_t c) noexcept { return (c >> kWidthShift) & 3u; }
}  // namespace cls

// Decodes the UTF-8 character at bytes[0..size) into codePoint. Returns its
// length, 1 to 6; -1 when the first byte cannot begin one (it is then a byte
// of its own); 0 when the bytes end before the character does and could still
// make a valid one. As glibc does: five- and six-byte forms and values above
// U+10FFFF are characters; overlong forms and surrogates are not, and they
// are only found invalid once all their bytes are there.
inline int decodeUtf8(const unsigned char* bytes, std::size_t size, char32_t& codePoint) noexcept {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    int length;
    std::uint32_t value;
    std::uint32_t least;
    if (lead < 0xC2) return -1;
    if (lead < 0xE0) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead < 0xF0) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead < 0xF8) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else if (lead < 0xFC) {
        length = 5, value = lead & 0x03u, least = 0x200000;
    } else if (lead < 0xFE) {
        length = 6, value = lead & 0x01u, least = 0x4000000;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) == size) return 0;
        const unsigned char next = bytes[i];
        if ((next & 0xC0) != 0x80) return -1;
        value = value << 6 | (next & 0x3Fu);
    }
    if (value < least || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    codePoint = value;
    return length;
}

inline constexpr bool isContinuationByte(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// The longest UTF-8 character, in bytes.
inline constexpr std::size_t kLongestUtf8 = 6;

class TextRules {
public:
    enum class Encoding { singleByte, utf8 };

    // The C locale's rules, whatever the current locale is.
    static TextRules cLocale() { return TextRules(Encoding::singleByte, false, nbspSeparatesByDefault()); }

    // The rules of the current locale (see setlocale). On Windows, the C
    // locale's.
    static TextRules current() {
#ifdef _WIN32
        return cLocale();
#else
        const char* codeset = nl_langinfo(CODESET);
        if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0))
            return TextRules(Encoding::utf8, true, nbspSeparatesByDefault());
        // Other multibyte encodings are counted byte by byte, as in C.
        return TextRules(Encoding::singleByte, MB_CUR_MAX == 1, nbspSeparatesByDefault());
#endif
    }

    Encoding encoding() const noexcept { return encoding_; }

    // The class of a byte: of any byte in a single-byte locale, of an ASCII
    // byte in UTF-8.
    std::uint8_t byteClass(unsigned char byte) const noexcept { return bytes_[byte]; }

    // The class of a decoded character (UTF-8 only).
    std::uint8_t charClass(char32_t codePoint) const noexcept {
        if (codePoint < 0x80) return bytes_[codePoint];
        if (codePoint < bmp_.size()) return bmp_[codePoint];
        return classify(codePoint);
    }

private:
    TextRules(Encoding encoding, bool fromLocale, bool nbspSeparates)
        : encoding_(encoding), nbspSeparates_(nbspSeparates) {
        for (unsigned b = 0; b < 256; ++b) {
            const bool ascii = b < 0x80;
            bytes_[b] = fromLocale && (encoding == Encoding::singleByte || ascii)
                            ? classifyByte(static_cast<unsigned char>(b))
                            : classifyCByte(static_cast<unsigned char>(b));
        }
        if (encoding == Encoding::utf8) {
            bmp_.resize(0x10000);
            for (char32_t c = 0; c < 0x10000; ++c) bmp_[c] = c < 0x80 ? bytes_[c] : classify(c);
        }
    }

    static bool nbspSeparatesByDefault() noexcept { return std::getenv("POSIXLY_CORRECT") == nullptr; }

    static constexpr bool isNoBreakSpace(char32_t c) noexcept {
        return c == 0x00A0 || c == 0x2007 || c == 0x202F || c == 0x2060;
    }

    // The bytes that end words and lines, and the tab, whatever the locale.
    static std::uint8_t controlClass(unsigned char b) noexcept {
        switch (b) {
        case '\n': return kSpace | cls::kLineEnd | cls::kNewline;
        case '\r':
        case '\f': return kSpace | cls::kLineEnd;
        case '\t': return kSpace | cls::kTab;
        case '\v': return kSpace;
        default: return 0;
        }
    }

    static std::uint8_t classifyCByte(unsigned char b) noexcept {
        if (b == ' ') return kSpace | cls::kPrintable | (1u << cls::kWidthShift);
        if (b > ' ' && b < 0x7F) return kWord | cls::kPrintable | (1u << cls::kWidthShift);
        return controlClass(b);
    }

    std::uint8_t classifyByte(unsigned char b) const noexcept {
        if (const std::uint8_t control = controlClass(b)) return control;
        if (!std::isprint(b)) return 0;
        const wint_t wide = std::btowc(b);
        const bool space = std::isspace(b) || (nbspSeparates_ && wide != WEOF && isNoBreakSpace(wide));
        return static_cast<std::uint8_t>((space ? kSpace : kWord) | cls::kPrintable | (1u << cls::kWidthShift));
    }

    std::uint8_t classify(char32_t c) const noexcept {
        const auto wide = static_cast<wint_t>(c);
        if (!std::iswprint(wide)) return 0;
        const bool space = std::iswspace(wide) || (nbspSeparates_ && isNoBreakSpace(c));
#ifdef _WIN32
        const int w = 1;  // never reached: Windows counts in the C locale
#else
        const int w = ::wcwidth(static_cast<wchar_t>(c));
#endif
        const unsigned width = w < 0 ? 0u : w > 2 ? 2u : static_cast<unsigned>(w);
        return static_cast<std::uint8_t>((space ? kSpace : kWord) | cls::kPrintable | (width << cls::kWidthShift));
    }

    Encoding encoding_;
    bool nbspSeparates_;
    std::array<std::uint8_t, 256> bytes_{};
    std::vector<std::uint8_t> bmp_;  // UTF-8: the class of every code point below U+10000
};

}  // namespace pwc
