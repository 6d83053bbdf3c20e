# Windows 32-bit console programs, cross-built with MinGW-w64.
set(MPD_MINGW_ARCH i686)
set(MPD_WINE_ARCH win32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
