# Helpers shared by every folder of the tree.

# Warnings for the project's own code (not for generated code).
add_library(quelt_warnings INTERFACE)
target_compile_options(quelt_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# quelt_hide_symbols(<target>): the target's own code is compiled with hidden visibility, so a
# library made of it exports only what carries QUELT_API (quelt/core/export.hpp).
function(quelt_hide_symbols target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# quelt_public_library_exports(<target>): a public library's dynamic symbols are the quelt::
# ones its code exports (cmake/quelt_exports.map); tests/exports/ lists them.
function(quelt_public_library_exports target)
  quelt_hide_symbols(${target})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/quelt_exports.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/quelt_exports.map")
endfunction()

# quelt_install_library(<target> EXPORT_NAME <name>)
# Installs a library into the quelt CMake package as quelt::<name>.
function(quelt_install_library target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "" ${ARGN})
  if(ARG_EXPORT_NAME)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  endif()
  install(TARGETS ${target} EXPORT queltTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# quelt_note_internals_program(<target> <libraries...>): a program linked with the engine's
# objects (quelt_engine_internals) is checked to load no engine library besides
# (tests/scripts/check_single_engine.cmake).
function(quelt_note_internals_program target)
  if("quelt_engine_internals" IN_LIST ARGN)
    set_property(GLOBAL APPEND PROPERTY QUELT_INTERNALS_PROGRAMS ${target})
  endif()
endfunction()

# quelt_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; its cases are listed by CTest when the tests run.
function(quelt_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock quelt_warnings)
  quelt_note_internals_program(${name} ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE QUELT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  # A program's test sources compile as one translation unit (up to QUELT_TEST_UNITY_BATCH of
  # them): each source parses GoogleTest and libtorch's headers for seconds before its own code,
  # so a program of nine sources parses them once instead of nine times. Names private to one
  # source (anonymous namespaces, statics) must differ between the sources of one program; a
  # source that must stay a translation unit of its own sets SKIP_UNITY_BUILD_INCLUSION.
  list(LENGTH ARG_SOURCES source_count)
  if(QUELT_TEST_UNITY_BATCH GREATER 1 AND source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUELT_TEST_UNITY_BATCH})
  endif()
  # Tests labelled "threads" are the ThreadSanitizer run's (cmake/QueltSanitizers.cmake).
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(quelt_threaded_tests ${name})
  endif()
  # Tests labelled "engine-free" build without the engine library and libtorch, so CI can afford
  # their sanitizer builds on every run (scripts/test.sh).
  if("engine-free" IN_LIST ARG_LABELS)
    foreach(lib IN LISTS ARG_LIBS)
      if(lib MATCHES "^quelt_(engine|engine_slim|tensor_deps|libtorch)$")
        message(FATAL_ERROR "${name} is labelled engine-free but links ${lib}")
      endif()
    endforeach()
    add_dependencies(quelt_engine_free_tests ${name})
    if("threads" IN_LIST ARG_LABELS)
      add_dependencies(quelt_engine_free_threaded_tests ${name})
    endif()
  endif()
  # One CTest test per program, its cases run in one process (cmake/QueltTestSuites.cmake reads
  # the program's case list when the tests run). Tests labelled "slow" spend most of their time
  # waiting: they start first instead of ending the run.
  set(cost "")
  if("slow" IN_LIST ARG_LABELS)
    set(cost 1000)
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(QUELT_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(QUELT_TARGET [==[${name}]==])
set(QUELT_LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(QUELT_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(QUELT_ENVIRONMENT [==[QUELT_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}]==])
set(QUELT_LABELS [==[${ARG_LABELS}]==])
set(QUELT_COST [==[${cost}]==])
set(QUELT_BUILD_DIR [==[${CMAKE_BINARY_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/QueltTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  # The program's cases are listed as soon as it is linked, beside the build's other steps,
  # rather than one program after another when CTest starts.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DQUELT_LIST_ONLY=ON -P ${include_file}
    VERBATIM)
endfunction()

# quelt_add_bench(<name> SOURCES <files...> LIBS <targets...> [SMOKE_ARGS <arguments...>])
# SMOKE_ARGS are added to the brief run with the tests (e.g. a filter to the smallest rows).
function(quelt_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark quelt_warnings)
  quelt_note_internals_program(${name} ${ARG_LIBS})
  # Each benchmark also runs once, briefly, with the tests, so one that can no longer build
  # what it measures fails there instead of when someone next wants its figures.
  if(QUELT_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001 ${ARG_SMOKE_ARGS})
    set_tests_properties(${name}_smoke PROPERTIES LABELS bench)
  endif()
endfunction()

# Each folder owns its object libraries, one per flavour it is compiled in, with its own links:
#   quelt_<name>_engine   QUELT_WITH_EVALUATION=1, linked into the engine library
#   quelt_<name>_slim     QUELT_WITH_EVALUATION=0, linked into the slim library (common folders)
# The engine library (cmake/QueltLibraries.cmake) and the slim library (slim/) name the object
# libraries they are made of. DEPENDS names the lower components a folder uses: their links come
# with them (their objects do not: an object library's objects go only into a target that links
# it directly). Each compiles with the view of its folder (cmake/QueltLayers.cmake) as its one
# include folder of the tree, so it cannot include a higher folder.
#
#   quelt_common_component(<name> SOURCES <files...> [DEPENDS <components...>]
#                          [PUBLIC <targets...>] [PRIVATE <targets...>]
#                          [ENGINE_SOURCES <files...>] [ENGINE_DEPENDS <components...>]
#                          [ENGINE_LINK <targets...>])
#       a folder compiled into both libraries; the ENGINE_ arguments add to its engine flavour
#   quelt_engine_component(<name> SOURCES <files...> [DEPENDS <components...>]
#                          [PUBLIC <targets...>] [PRIVATE <targets...>])
#       a folder of the engine library only
function(_quelt_object_library target with_evaluation flavour)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} OBJECT ${ARG_SOURCES})
  quelt_folder_of(${CMAKE_CURRENT_SOURCE_DIR} folder)
  quelt_layer_includes(${target} ${folder})
  target_compile_definitions(${target} PUBLIC QUELT_WITH_EVALUATION=${with_evaluation})
  set(lower)
  foreach(dep IN LISTS ARG_DEPENDS)
    list(APPEND lower quelt_${dep}_${flavour})
  endforeach()
  target_link_libraries(${target} PUBLIC ${lower} quelt_schemas quelt_src_logger fmt::fmt ${ARG_PUBLIC}
    PRIVATE ${ARG_PRIVATE} quelt_warnings)
  quelt_hide_symbols(${target})
endfunction()
function(quelt_common_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PUBLIC;PRIVATE;ENGINE_SOURCES;ENGINE_DEPENDS;ENGINE_LINK" ${ARGN})
  _quelt_object_library(quelt_${name}_slim 0 slim SOURCES ${ARG_SOURCES}
    DEPENDS ${ARG_DEPENDS} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  _quelt_object_library(quelt_${name}_engine 1 engine SOURCES ${ARG_SOURCES} ${ARG_ENGINE_SOURCES}
    DEPENDS ${ARG_DEPENDS} ${ARG_ENGINE_DEPENDS} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE} ${ARG_ENGINE_LINK})
endfunction()
function(quelt_engine_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PUBLIC;PRIVATE" ${ARGN})
  _quelt_object_library(quelt_${name}_engine 1 engine SOURCES ${ARG_SOURCES}
    DEPENDS ${ARG_DEPENDS} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
