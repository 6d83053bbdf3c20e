// What this program needs of the operating system beyond standard C++:
// standard input read as raw bytes, what wc looks at before it counts
// (whether an input is a regular file and how large it is), and closing
// standard input at the end, as wc does to find a late error.
//
// Called from the main thread before the counting starts or after it ends.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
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
    int error = 0;         // then errno
    bool regular = false;  // a regular file, whose size is then known
    std::uint64_t size = 0;
};

inline InputStatus inputStatus(const std::string& name, bool isStdin) noexcept {
    struct stat st {};
    const int result = isStdin ? fstat(0, &st) : stat(name.c_str(), &st);
    InputStatus status;
    if (result != 0) {
        status.error = errno;
        return status;
    }
    status.known = true;
    status.regular = S_ISREG(st.st_mode);
    if (status.regular) status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

// Closes standard input; 0, or errno when that fails. Windows programs may
// run without one, so there it is left alone.
inline int closeStdin() noexcept {
#ifdef _WIN32
    return 0;
#else
    return close(0) == 0 ? 0 : errno;
#endif
}

}  // namespace pwc
