# Cross-building for 64-bit Windows on Debian with its mingw-w64 toolchain (POSIX threads:
# std::thread and std::mutex need them): g++-mingw-w64-x86-64-posix.
# The libraries come from one prefix (scripts/windows-deps.sh unpacks or builds it), given as
# CMAKE_PREFIX_PATH; the mingw system folders hold the C runtime and Debian's zlib for mingw.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SARN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SARN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SARN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SARN_MINGW_TRIPLET}-windres)

# Libraries and headers only from the target's folders (mingw's own and the dependency prefix);
# programs (moc, uic, rcc: Linux builds in the prefix) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SARN_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would report the build machine's libraries.
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig ON)
# Test executables cannot run while building: list their tests when ctest runs them (under
# Wine, through the emulator that the project sets for cross builds).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
