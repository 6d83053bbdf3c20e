// Decimal text of a number: digits only, no sign, padding or grouping.
#pragma once

#include <sstream>
#include <string>

namespace mpd {

inline std::string toString(unsigned int number) {
    std::ostringstream temp;
    temp << number;
    return temp.str();
}

}  // namespace mpd
