# Windows 64-bit console programs, cross-built with MinGW-w64.
set(MPD_MINGW_ARCH x86_64)
set(MPD_WINE_ARCH win64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
