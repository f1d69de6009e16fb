# quelt_embed_files(<target> <folder> <file>...): a static library <target> holding each file
# as read-only data. Every file's bytes lie between the hidden symbols
# _binary_<id>_start and _binary_<id>_end, where <id> is the file name made a C identifier;
# a zero byte follows the end. A file may be the output of a custom command of the same folder. Read them with QUELT_EMBEDDED_DATA (core/embedded_data.hpp).
# Link the target into a shared object with -Wl,--exclude-libs,ALL.
include_guard(GLOBAL)

function(quelt_embed_files target folder)
  set(objects)
  foreach(f IN LISTS ARGN)
    set(src "${folder}/${f}")
    get_source_file_property(generated "${src}" GENERATED)
    if(NOT EXISTS "${src}" AND NOT generated)
      message(FATAL_ERROR "${src} is missing: run scripts/install-deps.sh")
    endif()
    string(MAKE_C_IDENTIFIER "${f}" sym)
    set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}/${sym}.s")
    set(obj "${CMAKE_CURRENT_BINARY_DIR}/${target}/${sym}.o")
    file(WRITE "${asm}.in"
      "  .section .rodata.quelt_${sym},\"a\"\n"
      "  .balign 16\n"
      "  .global _binary_${sym}_start\n"
      "  .global _binary_${sym}_end\n"
      "  .hidden _binary_${sym}_start\n"
      "  .hidden _binary_${sym}_end\n"
      "_binary_${sym}_start:\n"
      "  .incbin \"${src}\"\n"
      "_binary_${sym}_end:\n"
      "  .byte 0\n"
      "  .section .note.GNU-stack,\"\",@progbits\n")
    configure_file("${asm}.in" "${asm}" COPYONLY)
    add_custom_command(OUTPUT "${obj}"
      COMMAND ${CMAKE_C_COMPILER} -c "${asm}" -o "${obj}"
      DEPENDS "${asm}" "${src}"
      COMMENT "Embedding ${f}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  add_library(${target} STATIC ${objects})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
