# quelt_protobuf_generate(<sources var> OUTPUT_DIR <folder> IMPORT_DIRS <folders...>
#                         PROTOS <.proto paths...> [HEADERS <headers var>])
#
# Generates the C++ message classes of each .proto file with protoc at build time, as
# OUTPUT_DIR/<path>.pb.cc and .pb.h, where <path> is the file's path below the import folder
# that holds it: generated headers are included by their schema path
# ("ai-schemas/basic_types.pb.h"). A file may be one written at build time. Each file depends
# on all of them, since an import changes what a message compiles to. Used by schema/ and by
# the fuzz project.
include_guard(GLOBAL)

function(quelt_protobuf_generate sources_var)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR;HEADERS" "IMPORT_DIRS;PROTOS" ${ARGN})
  set(import_args)
  foreach(dir IN LISTS ARG_IMPORT_DIRS)
    list(APPEND import_args -I ${dir})
  endforeach()
  set(sources)
  set(headers)
  foreach(proto IN LISTS ARG_PROTOS)
    set(relative)
    foreach(dir IN LISTS ARG_IMPORT_DIRS)
      string(FIND "${proto}" "${dir}/" at)
      if(NOT relative AND at EQUAL 0)
        file(RELATIVE_PATH relative ${dir} ${proto})
      endif()
    endforeach()
    if(NOT relative)
      message(FATAL_ERROR "${proto} is not below any of the import folders ${ARG_IMPORT_DIRS}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${relative})
    set(cc ${ARG_OUTPUT_DIR}/${stem}.pb.cc)
    set(h ${ARG_OUTPUT_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
      COMMAND protobuf::protoc --cpp_out=${ARG_OUTPUT_DIR} ${import_args} ${proto}
      DEPENDS ${ARG_PROTOS} protobuf::protoc
      COMMENT "protoc ${relative}"
      VERBATIM)
    list(APPEND sources ${cc})
    list(APPEND headers ${h})
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
  if(ARG_HEADERS)
    set(${ARG_HEADERS} ${headers} PARENT_SCOPE)
  endif()
endfunction()
