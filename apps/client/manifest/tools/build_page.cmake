# Builds the page's three files from apps/client/ui into OUT: the script sources joined into
# the one module (texts first: the rest reads them), the default relay written into it.
# cmake -DSRC=<ui folder> -DOUT=<folder> -DDEFAULT_RELAY=<url> -P build_page.cmake
foreach(var SRC OUT DEFAULT_RELAY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake needs -D${var}=...")
  endif()
endforeach()
if(DEFAULT_RELAY MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "NIMBRA_DEFAULT_RELAY must not hold quotes, backslashes or line breaks")
endif()

set(script "")
foreach(part texts.js page.js)
  file(READ "${SRC}/src/${part}" text)
  string(APPEND script "${text}")
endforeach()
string(REPLACE "@NIMBRA_DEFAULT_RELAY@" "${DEFAULT_RELAY}" script "${script}")

file(MAKE_DIRECTORY "${OUT}/assets")
file(WRITE "${OUT}/assets/page.js.tmp" "${script}")
file(COPY_FILE "${OUT}/assets/page.js.tmp" "${OUT}/assets/page.js" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/assets/page.js.tmp")
file(COPY_FILE "${SRC}/src/page.css" "${OUT}/assets/page.css" ONLY_IF_DIFFERENT)
file(COPY_FILE "${SRC}/index.html" "${OUT}/index.html" ONLY_IF_DIFFERENT)
