# The Windows build (mingw-w64 through cmake/mingw-w64.cmake): what every target of it shares.

# Windows 10 and later: SetThreadDescription, the per-monitor DPI calls and the newer
# console and token calls are declared only from this version on. windows.h without its
# min and max macros (they break std::min and numeric_limits<>::max) and without its rarely
# used headers. It still defines `near` and `far` as empty macros: no name in the tree may
# be one of them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 NOMINMAX WIN32_LEAN_AND_MEAN
                        UNICODE _UNICODE)
# Asio's thread type comes from pthreads when _POSIX_THREADS is defined the first time its
# configuration is read, from Win32 otherwise (its mutexes and events are Win32's either way);
# with this toolchain most standard headers bring winpthreads' pthread.h, so a unit's include
# order chose, and units that disagreed linked one io_context with two layouts (a server that
# hung at once when a batch of its sources chose the other way). Every unit takes pthreads.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
# The Asio/Beast coroutine sources have more sections than COFF's default limit.
add_compile_options(-Wa,-mbig-obj)
# Version resources (.rc) go through the toolchain's windres.
enable_language(RC)
# No mingw DLL beside the programs: libgcc, libstdc++ and winpthread are linked in.
add_link_options(-static)

# Build-time tools and tests run under wine here, in a wine prefix of the build folder's own
# (scripts/wine-run makes it on first use).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run;${CMAKE_BINARY_DIR}/wine")

# Text to path only through common::path_from_utf8: every non-test C++ source is compiled with
# cmake/narrow_path_check.h first (through the precompiled header of its kind where it has
# one), which makes a std::string or std::string_view becoming a path a compile error.
set(PYLK_NARROW_PATH_CHECK "${PROJECT_SOURCE_DIR}/cmake/narrow_path_check.h")
function(pylk_check_narrow_paths dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "OBJECT_LIBRARY")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(libs MATCHES "GTest::|test_support" OR t MATCHES "^pch_" OR reused)
      continue()
    endif()
    target_compile_options(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PYLK_NARROW_PATH_CHECK}>")
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pylk_check_narrow_paths(${sub})
  endforeach()
endfunction()
