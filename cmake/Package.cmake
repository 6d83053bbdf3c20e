# The Debian package of what cmake/Install.cmake installs: `cpack -G DEB`
# in a Release build (the preset deb, `cmake --workflow --preset deb`, makes
# one). It holds the headers, the platform library, the CMake package and the
# pkg-config file under /usr; dpkg-shlibdeps (Debian's dpkg-dev) finds its
# dependencies, which for headers and a static library are none.
set(CPACK_PACKAGE_NAME "QueuedMessagePassing")
set(CPACK_PACKAGE_VENDOR "QueuedMessagePassing")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "blocking FIFO queue and thread support for C++17 (development files)")
# A cache variable, so that whoever builds a package names themselves:
# -DCPACK_PACKAGE_CONTACT="Name <address>".
set(CPACK_PACKAGE_CONTACT "QueuedMessagePassing maintainers <maintainers@queued-message-passing.invalid>"
    CACHE STRING "The maintainer field of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# With DESTDIR, so that the install rules see the prefix /usr itself, which
# the pkg-config file's prefix is decided by (cmake/Install.cmake).
set(CPACK_SET_DESTDIR ON)

# Debian's names: a library's development package is lib<name>-dev.
set(CPACK_DEBIAN_PACKAGE_NAME "libqueued-message-passing-dev")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A blocking first-in-first-out queue, mpd::BQueue<T>, that threads, C++20
coroutines and asio operations share; thread support (mpd::Thread) and a
synchronised console output (mpd::syncOut); over a small platform library
with a POSIX and a Win32 backend. The queue and the thread support are
header-only.
This package holds the headers, the static platform library, the CMake
package QueuedMessagePassing (targets mpd::queue, mpd::threads,
mpd::platform) and the pkg-config file queued-message-passing.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# <mpd/asio/BQueue.h> needs standalone asio, which only its users install.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libasio-dev")
# A library built with the annotations asked for makes its users include
# valgrind's headers, which Debian's valgrind package holds.
if(MPD_VALGRIND_ANNOTATIONS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "valgrind")
endif()

include(CPack)
