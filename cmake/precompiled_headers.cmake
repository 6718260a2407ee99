# Precompiled headers (GCC): Asio, Beast, nlohmann/json, spdlog/fmt and GoogleTest make
# up most of what each source file parses; a target with several sources parses them
# once. A target with a single source would only pay for building the header.
set(PYLK_PCH_HEAVY
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/websocket.hpp> <nlohmann/json.hpp> <fmt/format.h>)
set(PYLK_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# Gives every C++ library and executable defined under `dir` (and below) with at least two
# sources the precompiled headers; test targets (those linking GoogleTest) get its headers too.
function(pylk_precompile_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 2)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(headers ${PYLK_PCH_HEAVY})
    if(libs MATCHES "spdlog")
      list(APPEND headers <spdlog/spdlog.h>)
    endif()
    if(libs MATCHES "GTest::|test_support")
      list(APPEND headers ${PYLK_PCH_TEST})
    endif()
    target_precompile_headers(${t} PRIVATE ${headers})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pylk_precompile_headers(${sub})
  endforeach()
endfunction()
