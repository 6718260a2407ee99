# Cross-build for 64-bit Windows with Debian's mingw-w64 (GCC, posix thread model).
# PYLK_WIN_PREFIX (a cache variable or the environment) is the folder that
# scripts/windows-deps fills with the cross-built dependencies (static libraries).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT PYLK_WIN_PREFIX)
  set(PYLK_WIN_PREFIX "$ENV{PYLK_WIN_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${PYLK_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the prefix, never the build machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${PYLK_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Build-time tools and tests built for Windows run through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
