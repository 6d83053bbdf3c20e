# Install rules: the public headers of the platform layer (with the chosen
# backend's NativeTypes.h, and the Config.h that its build generated), the
# queue and the thread support, the platform library, a relocatable CMake
# package and a pkg-config file. The test seams' header, the demonstration,
# the tests and the benchmarks stay out.
include(CMakePackageConfigHelpers)

set(MPD_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/QueuedMessagePassing"
    CACHE STRING "Where the CMake package goes, relative to the prefix")
set(MPD_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where the pkg-config file goes, relative to the prefix")

install(TARGETS mpd_platform mpd_queue mpd_threads
    EXPORT QueuedMessagePassingTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(FILES "${PROJECT_SOURCE_DIR}/platform/include/mpd/platform/Platform.h"
    "${MPD_PLATFORM_CONFIG_HEADER}"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/mpd/platform")
install(FILES "${PROJECT_SOURCE_DIR}/platform/include/mpd/platform/detail/TimeLimits.h"
    "${PROJECT_SOURCE_DIR}/platform/include/mpd/platform/detail/Pause.h"
    "${PROJECT_SOURCE_DIR}/platform/include/mpd/platform/detail/RaceAnnotations.h"
    "${PROJECT_SOURCE_DIR}/platform/include/mpd/platform/detail/Diagnostics.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/mpd/platform/detail")
install(FILES "${PROJECT_SOURCE_DIR}/platform/${MPD_PLATFORM_BACKEND}/include/mpd/platform/detail/NativeTypes.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/mpd/platform/detail")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/queue/include/mpd/queue"
    "${PROJECT_SOURCE_DIR}/queue/include/mpd/asio"
    "${PROJECT_SOURCE_DIR}/threads/include/mpd/threads"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/mpd"
    FILES_MATCHING PATTERN "*.h")

install(EXPORT QueuedMessagePassingTargets
    NAMESPACE mpd::
    DESTINATION "${MPD_INSTALL_CMAKEDIR}")

# The POSIX backend links the threads library, so the package finds it again.
if(MPD_PLATFORM_BACKEND STREQUAL "posix")
    set(MPD_PACKAGE_NEEDS_THREADS ON)
else()
    set(MPD_PACKAGE_NEEDS_THREADS OFF)
endif()
configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/QueuedMessagePassingConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/QueuedMessagePassingConfig.cmake"
    INSTALL_DESTINATION "${MPD_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/QueuedMessagePassingConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/QueuedMessagePassingConfig.cmake"
    "${PROJECT_BINARY_DIR}/QueuedMessagePassingConfigVersion.cmake"
    DESTINATION "${MPD_INSTALL_CMAKEDIR}")

# pkg-config: the prefix is found from the file's own place, so that the
# installed tree can be moved; except under /usr, the distribution's own
# place, which nothing moves, where it is /usr itself, as in every other .pc
# file there (and as pkg-config's PKG_CONFIG_SYSROOT_DIR expects). Which of
# the two is decided when installing, by the prefix installed to: a package
# built by CPack installs to /usr.
file(RELATIVE_PATH mpd_pc_prefix_from_pcfiledir "/${MPD_INSTALL_PKGCONFIGDIR}" "/")
string(REGEX REPLACE "/$" "" mpd_pc_prefix_from_pcfiledir "${mpd_pc_prefix_from_pcfiledir}")
if(MPD_PLATFORM_BACKEND STREQUAL "posix")
    set(MPD_PC_EXTRA_LIBS " -pthread")
else()
    set(MPD_PC_EXTRA_LIBS "")
endif()
foreach(mpd_pc_kind IN ITEMS relocatable usr)
    if(mpd_pc_kind STREQUAL "usr")
        set(MPD_PC_PREFIX "/usr")
    else()
        set(MPD_PC_PREFIX "\${pcfiledir}/${mpd_pc_prefix_from_pcfiledir}")
    endif()
    configure_file("${CMAKE_CURRENT_LIST_DIR}/queued-message-passing.pc.in"
        "${PROJECT_BINARY_DIR}/pkgconfig-${mpd_pc_kind}/queued-message-passing.pc" @ONLY)
endforeach()
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(mpd_pc_kind usr)
    else()
        set(mpd_pc_kind relocatable)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${MPD_INSTALL_PKGCONFIGDIR}\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/pkgconfig-\${mpd_pc_kind}/queued-message-passing.pc\")
")
