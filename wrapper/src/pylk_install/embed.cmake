# nimbra_embedded_server(<library> EXECUTABLE <file> DEPENDS <target> [STRIP])
#
# An object library that defines the two symbols of pylk_install/embedded.h for the
# program file <file> (built by <target>): a stripped copy (with STRIP), packed as one gzip
# member, and the SHA-256 of that copy as text. The blob is pulled in with the assembler's
# .incbin, which costs nothing however large it is; the object is assembled again
# whenever the program changes.
set(NIMBRA_EMBED_DIR ${CMAKE_CURRENT_LIST_DIR})

function(nimbra_embedded_server library)
  cmake_parse_arguments(E "STRIP" "EXECUTABLE" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${library})
  set(copy ${dir}/server)
  set(blob ${dir}/server.gz)
  set(digest ${dir}/server.sha256)
  set(assembly ${dir}/server.S)
  file(MAKE_DIRECTORY ${dir})
  if(E_STRIP)
    set(copy_step COMMAND ${CMAKE_OBJCOPY} --strip-all ${E_EXECUTABLE} ${copy})
  else()
    set(copy_step COMMAND ${CMAKE_COMMAND} -E copy ${E_EXECUTABLE} ${copy})
  endif()
  add_custom_command(OUTPUT ${blob} ${digest}
    ${copy_step}
    COMMAND nimbra_gzip_member ${copy} ${blob} ${digest}
    DEPENDS ${E_DEPENDS} nimbra_gzip_member
    COMMENT "Packing ${E_DEPENDS} for ${library}"
    VERBATIM)
  # ELF (Linux) marks the symbols' type and size and a stack that is not executable; COFF
  # (Windows) knows none of that and names read-only data sections with flags of its own.
  if(WIN32)
    set(section ".section .rdata$nimbra_embedded_pylk,\"dr\"")
    set(type_blob "")
    set(size_blob "")
    set(type_digest "")
    set(size_digest "")
    set(stack_note "")
  else()
    set(section ".section .rodata.nimbra_embedded_pylk,\"a\"")
    set(type_blob ".type nimbra_embedded_pylk, @object")
    set(size_blob ".size nimbra_embedded_pylk, . - nimbra_embedded_pylk")
    set(type_digest ".type nimbra_embedded_pylk_sha256, @object")
    set(size_digest ".size nimbra_embedded_pylk_sha256, . - nimbra_embedded_pylk_sha256")
    set(stack_note ".section .note.GNU-stack,\"\",@progbits")
  endif()
  file(WRITE ${assembly}.in
"// Generated: the packed server and its digest (see embed.cmake).
    ${section}
    .balign 16
    .globl nimbra_embedded_pylk
    ${type_blob}
nimbra_embedded_pylk:
    .quad 2f - 1f
1:
    .incbin \"${blob}\"
2:
    ${size_blob}
    .globl nimbra_embedded_pylk_sha256
    ${type_digest}
nimbra_embedded_pylk_sha256:
    .incbin \"${digest}\"
    .byte 0
    ${size_digest}
    ${stack_note}
")
  configure_file(${assembly}.in ${assembly} COPYONLY)
  set_source_files_properties(${assembly} PROPERTIES OBJECT_DEPENDS "${blob};${digest}")
  add_library(${library} OBJECT ${assembly} ${blob} ${digest})
endfunction()
