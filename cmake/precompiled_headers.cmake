# Precompiled headers (GCC): Asio, Beast, nlohmann/json, spdlog/fmt and GoogleTest make
# up most of what each source file parses; a target with several sources parses them
# once. A target with a single source would only pay for building the header.
#
# A precompiled header costs about 300 MB and half a minute of one core under the
# sanitizers, so it is built once per kind (plain, with spdlog, with GoogleTest, with
# both) on a small holder target, and every target of that kind reuses it. GCC checks
# that the compile options match when it reads the header (-Winvalid-pch says when one
# is passed over, and that target then parses the headers itself).
set(PYLK_PCH_HEAVY
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/websocket.hpp> <nlohmann/json.hpp>)
# fmt comes with spdlog: fmt's own definitions then match every target that shares it.
set(PYLK_PCH_LOG <fmt/format.h> <spdlog/spdlog.h>)
set(PYLK_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# pch_holder(<kind> <with log> <with tests>): the target whose header the kind reuses.
function(pylk_pch_holder kind log tests)
  set(headers ${PYLK_PCH_HEAVY})
  set(libs asio_config nlohmann_json::nlohmann_json)
  if(log)
    list(APPEND headers ${PYLK_PCH_LOG})
    list(APPEND libs spdlog::spdlog)
  endif()
  if(tests)
    list(APPEND headers ${PYLK_PCH_TEST})
    list(APPEND libs GTest::gtest GTest::gmock)
  elseif(PYLK_NARROW_PATH_CHECK)
    # First, before any header that brings std::filesystem (cmake/windows.cmake).
    list(PREPEND headers "${PYLK_NARROW_PATH_CHECK}")
  endif()
  set(source ${CMAKE_BINARY_DIR}/pch_holder.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Holds a precompiled header that other targets reuse.\n")
  endif()
  add_library(pch_${kind} STATIC ${source})
  target_link_libraries(pch_${kind} PRIVATE ${libs})
  target_precompile_headers(pch_${kind} PRIVATE ${headers})
endfunction()

# Gives every C++ library and executable defined under `dir` (and below) with at least two
# sources the precompiled headers of its kind; test targets (those linking GoogleTest) get
# its headers too.
function(pylk_precompile_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    if(t MATCHES "^pch_")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 2)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(kind heavy)
    if(libs MATCHES "spdlog")
      set(kind ${kind}_log)
    endif()
    if(libs MATCHES "GTest::|test_support")
      set(kind ${kind}_test)
    endif()
    if(NOT TARGET pch_${kind})
      set(log OFF)
      set(tests OFF)
      if(kind MATCHES "_log")
        set(log ON)
      endif()
      if(kind MATCHES "_test")
        set(tests ON)
      endif()
      pylk_pch_holder(${kind} ${log} ${tests})
    endif()
    target_precompile_headers(${t} REUSE_FROM pch_${kind})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pylk_precompile_headers(${sub})
  endforeach()
endfunction()
