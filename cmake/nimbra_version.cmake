# The application's version text, from one CMake setting. nimbra_version_library() makes a
# library that carries a given text as nimbra::version_text() (header nimbra/version.h), so
# that tests can link a variant of a program with another text.
set(NIMBRA_VERSION "0.5.2" CACHE STRING "Nimbra-Support's version text")
function(nimbra_version_library target version)
  set(NIMBRA_VERSION_VALUE "${version}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_generated")
  configure_file(${PROJECT_SOURCE_DIR}/wrapper/src/version/version.h.in "${dir}/nimbra/version.h" @ONLY)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/wrapper/src/version/version.cpp)
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
