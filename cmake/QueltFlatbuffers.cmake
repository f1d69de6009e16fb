# quelt_flatbuffers_schema(<target> ROOT <folder> OUTPUT_DIR <folder> FILES <schema files...>)
#
# Generates the C++ header of each FlatBuffers schema (a path relative to ROOT) with flatc at build
# time, as OUTPUT_DIR/<its folder>/<name>_generated.h. <target> is an INTERFACE library that
# carries OUTPUT_DIR as include folder (so "ipc/computation_generated.h" for ipc/computation.fbs)
# and makes whoever links it wait for the generation. The headers are build-tree only: no public
# header includes them.
function(quelt_flatbuffers_schema target)
  cmake_parse_arguments(ARG "" "ROOT;OUTPUT_DIR" "FILES" ${ARGN})
  find_program(QUELT_FLATC flatc REQUIRED)
  set(headers)
  foreach(fbs IN LISTS ARG_FILES)
    get_filename_component(dir ${fbs} DIRECTORY)
    get_filename_component(stem ${fbs} NAME_WE)
    set(header ${ARG_OUTPUT_DIR}/${dir}/${stem}_generated.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${QUELT_FLATC} --cpp -o ${ARG_OUTPUT_DIR}/${dir} ${ARG_ROOT}/${fbs}
      DEPENDS ${ARG_ROOT}/${fbs}
      COMMENT "flatc ${fbs}"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_generate DEPENDS ${headers})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${ARG_OUTPUT_DIR}>)
  add_dependencies(${target} ${target}_generate)
endfunction()
