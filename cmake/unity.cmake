# Unity build: a target's sources of one folder are compiled a few at a time as one file
# that includes them. Most of a source's compile goes to the templates it instantiates
# (Asio's coroutines, Beast, GoogleTest), and sources of one folder instantiate the same
# ones: compiled together they are instantiated once. Both test trees compile in about
# half the time this way.
#
# CMake's own unity build includes each source by its absolute path, so its files differ
# from clone to clone and ccache would never serve one clone's objects to another. These
# files name each source relative to themselves, the same in every clone.
#
# Sources of a batch share one translation unit: a name in an anonymous namespace must not
# be defined by two sources of the same folder and target. A target can stay out with
# set_target_properties(<target> PROPERTIES PYLK_UNITY OFF), a source with CMake's
# SKIP_UNITY_BUILD_INCLUSION (one that a test replaces at link time must stay an object
# of its own).
set(PYLK_UNITY_BATCH 8 CACHE STRING "Sources per unity file")

# pylk_unity_build(<dir>): every C++ library and executable defined under `dir` (and below).
function(pylk_unity_build dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(unity ${t} PYLK_UNITY)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR unity STREQUAL "OFF")
      continue()
    endif()
    pylk_unity_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pylk_unity_build(${sub})
  endforeach()
endfunction()

function(pylk_unity_target t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(source_dir ${t} SOURCE_DIR)
  # Sources of the source tree, by folder; everything else (generated files, other
  # languages, generator expressions) stays as it is.
  set(kept)
  set(candidates)
  foreach(s IN LISTS sources)
    if(s MATCHES "\\$<" OR NOT s MATCHES "\\.cpp$")
      list(APPEND kept "${s}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE in_build)
    get_source_file_property(alone "${path}" TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT in_tree OR in_build OR alone)
      list(APPEND kept "${s}")
    else()
      list(APPEND candidates "${path}")
    endif()
  endforeach()
  list(LENGTH candidates count)
  if(count LESS 2)
    return()
  endif()
  list(SORT candidates)

  set(unity_dir "${CMAKE_BINARY_DIR}/unity/${t}")
  set(batch)
  set(batch_folder "")
  set(index 0)
  set(new_sources ${kept})
  # One batch is closed when its folder ends or it is full; a batch of one stays the source.
  macro(close_batch)
    list(LENGTH batch n)
    if(n EQUAL 1)
      list(APPEND new_sources ${batch})
    elseif(n GREATER 1)
      set(content "// Compiled as one: ${t}, batch ${index}.\n")
      foreach(f IN LISTS batch)
        cmake_path(RELATIVE_PATH f BASE_DIRECTORY "${unity_dir}" OUTPUT_VARIABLE rel)
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      set(file "${unity_dir}/unity_${index}.cpp")
      file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
      list(APPEND new_sources "${file}")
      math(EXPR index "${index} + 1")
    endif()
    set(batch)
  endmacro()
  foreach(path IN LISTS candidates)
    cmake_path(GET path PARENT_PATH folder)
    list(LENGTH batch n)
    if(NOT folder STREQUAL batch_folder OR n GREATER_EQUAL PYLK_UNITY_BATCH)
      close_batch()
      set(batch_folder "${folder}")
    endif()
    list(APPEND batch "${path}")
  endforeach()
  close_batch()
  set_property(TARGET ${t} PROPERTY SOURCES ${new_sources})
  # GCC takes an included source for a header and warns of every coroutine frame or template
  # that holds a type of the source's anonymous namespace, as it would in a header.
  if(index GREATER 0)
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
