# Cross-builds Windows console programs with Debian's MinGW-w64 compilers,
# posix thread model (what GoogleTest's use of std::thread needs). Included
# by the toolchain file of each target, which sets MPD_MINGW_ARCH (the
# compilers' processor) and MPD_WINE_ARCH (the Wine prefix's architecture).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MPD_MINGW_ARCH})

set(CMAKE_C_COMPILER ${MPD_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${MPD_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${MPD_MINGW_ARCH}-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MPD_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime libraries go into each executable, so it runs without DLLs
# beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../run-under-wine.sh;${MPD_WINE_ARCH};${CMAKE_BINARY_DIR}/wine-prefix")
