// Names quoted for messages as wc quotes them: for a POSIX shell, with bytes
// that cannot be shown as $'...' escapes.
//
// quoted(name, Quoting::whenNeeded, rules) leaves a name that a shell would
// read as it is (letters, digits and "%+,-./@]_{}", '#' and '~' but not at
// its start, printable characters of the locale) unchanged. Otherwise, and
// always with Quoting::always, a name with a single quote and only characters
// that mean the same between double quotes comes in double quotes; any other
// goes in single quotes, a single quote as '\'' and what is not printable in
// the locale (or not a valid character) as $'\n' or $'\303' escapes.
//
// wc's quoting has one quirk, which this one shares so that messages match:
// when a name holds a single quote, the escapes start out as they stood at
// the end of the name, so the output may open with '' or, once a byte has
// been escaped before the first single quote, drop a $ that it needs.
#pragma once

#include "Locale.h"

#include <cstring>
#include <string>
#include <vector>

namespace pwc {

enum class Quoting { whenNeeded, always };

namespace detail {

// One character of a name, or one byte of no valid character.
struct NameUnit {
    std::size_t at;
    std::size_t size;
    bool printable;
};

inline std::vector<NameUnit> nameUnits(const std::string& name, const TextRules& rules) {
    std::vector<NameUnit> units;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        if (rules.encoding() == TextRules::Encoding::utf8 && bytes[i] >= 0x80) {
            char32_t c = 0;
            const int length = decodeUtf8(bytes + i, name.size() - i, c);
            if (length > 0) {
                units.push_back(
                    {i, static_cast<std::size_t>(length), (rules.charClass(c) & cls::kPrintable) != 0});
                i += static_cast<std::size_t>(length);
                continue;
            }
        }
        units.push_back({i, 1, (rules.byteClass(bytes[i]) & cls::kPrintable) != 0});
        ++i;
    }
    return units;
}

inline void appendEscape(std::string& out, unsigned char byte) {
    out += '\\';
    if (byte >= 7 && byte <= 13) {
        out += "abtnvfr"[byte - 7];
    } else {
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
}

// The single-quoted form; escaping says whether the output is taken to be
// inside $'...' when it starts. Returns whether it is at the end.
inline bool singleQuoted(const std::string& name, const std::vector<NameUnit>& units, bool escaping,
                         std::string& out) {
    out = "'";
    for (const NameUnit& unit : units) {
        if (unit.size == 1 && name[unit.at] == '\'') {
            out += "'\\''";
            escaping = false;
        } else if (unit.printable) {
            if (escaping) out += "''";
            escaping = false;
            out.append(name, unit.at, unit.size);
        } else {
            if (!escaping) out += "'$'";
            escaping = true;
            for (std::size_t i = 0; i < unit.size; ++i)
                appendEscape(out, static_cast<unsigned char>(name[unit.at + i]));
        }
    }
    out += '\'';
    return escaping;
}

}  // namespace detail

inline std::string quoted(const std::string& name, Quoting quoting, const TextRules& rules) {
    using detail::NameUnit;
    if (name.empty()) return "''";
    const std::vector<NameUnit> units = detail::nameUnits(name, rules);
    bool needed = quoting == Quoting::always;
    bool singleQuote = false;
    bool doubleQuotable = true;
    for (const NameUnit& unit : units) {
        if (!unit.printable) {
            needed = true;
            doubleQuotable = false;
            continue;
        }
        if (unit.size > 1) continue;
        const char c = name[unit.at];
        if (c == '\'') singleQuote = true;
        if (std::strchr(" !\"$&'()*;<=>?[\\^`|:", c) || (unit.at == 0 && (c == '#' || c == '~'))) needed = true;
        if (std::strchr("!\"#$&()*;<=>?[\\^`{|}~", c)) doubleQuotable = false;
    }
    if (!needed) return name;
    if (singleQuote && doubleQuotable) return "\"" + name + "\"";
    std::string out;
    const bool escapingAtEnd = detail::singleQuoted(name, units, false, out);
    if (singleQuote) detail::singleQuoted(name, units, escapingAtEnd, out);
    return out;
}

}  // namespace pwc
