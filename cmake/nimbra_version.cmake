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

# nimbra_program_identity(target VERSION text KEY base64) makes an object library of one
# generated source that holds both the version text and the update verification key. A
# program that links it carries these in place of the defaults of nimbra_version and the
# key libraries (objects come before archives), so one program can be linked as the
# product and as test variants of other versions with the test key.
function(nimbra_program_identity target)
  cmake_parse_arguments(ID "" "VERSION;KEY" "" ${ARGN})
  if(NOT ID_KEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "${target}: KEY must be the Base64 of a 32-byte Ed25519 public key")
  endif()
  set(NIMBRA_VERSION_VALUE "${ID_VERSION}")
  set(NIMBRA_UPDATE_KEY_TEXT "${ID_KEY}")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_generated/identity.cpp")
  configure_file(${PROJECT_SOURCE_DIR}/wrapper/src/version/identity.cpp.in "${source}" @ONLY)
  add_library(${target} OBJECT "${source}")
  target_link_libraries(${target} PRIVATE nimbra_updater)
endfunction()
