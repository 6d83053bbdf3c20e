// Decimal text of a number: digits only, no sign, padding or grouping, and
// the same whatever locale the program has installed.
#pragma once

#include <charconv>
#include <climits>
#include <string>

namespace mpd {

// Throws std::bad_alloc only.
inline std::string toString(unsigned int number) {
    // Enough for every digit of the widest unsigned int.
    char digits[sizeof(unsigned int) * CHAR_BIT / 3 + 1];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    return std::string(digits, result.ptr);
}

}  // namespace mpd
