// What this program needs of the operating system beyond standard C++:
// standard input read as raw bytes, and what wc looks at before it counts,
// whether an input is a regular file and how large it is.
//
// Called from the main thread before the counting starts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifndef S_ISREG
#define S_ISREG(mode) (((mode)&S_IFMT) == S_IFREG)
#endif

namespace pwc {

// Windows opens standard input in text mode, which would turn CR LF into LF
// and stop at Ctrl-Z.
inline void readStdinAsBytes() noexcept {
#ifdef _WIN32
    _setmode(0, _O_BINARY);
#endif
}

struct InputStatus {
    bool known = false;    // false when the input cannot be looked at
    bool regular = false;  // a regular file, whose size is then known
    std::uint64_t size = 0;
};

inline InputStatus inputStatus(const std::string& name, bool isStdin) noexcept {
    struct stat st {};
    const int result = isStdin ? fstat(0, &st) : stat(name.c_str(), &st);
    InputStatus status;
    if (result != 0) return status;
    status.known = true;
    status.regular = S_ISREG(st.st_mode);
    if (status.regular) status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

}  // namespace pwc
