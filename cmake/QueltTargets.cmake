# Helpers shared by every folder of the tree.

# Warnings for the project's own code (not for generated code).
add_library(quelt_warnings INTERFACE)
target_compile_options(quelt_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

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

# quelt_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; its cases are listed by CTest when the tests run.
function(quelt_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock quelt_warnings)
  target_compile_definitions(${name} PRIVATE QUELT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(props ENVIRONMENT "QUELT_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Tests labelled "threads" are the ThreadSanitizer run's (cmake/QueltSanitizers.cmake).
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(quelt_threaded_tests ${name})
  endif()
  # Listing the cases loads the program with its libraries (libtorch, onnxruntime), which
  # takes longer than CTest's default 5 s under a sanitizer or on a busy machine.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# quelt_add_bench(<name> SOURCES <files...> LIBS <targets...> [SMOKE_ARGS <arguments...>])
# SMOKE_ARGS are added to the brief run with the tests (e.g. a filter to the smallest rows).
function(quelt_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark quelt_warnings)
  # Each benchmark also runs once, briefly, with the tests, so one that can no longer build
  # what it measures fails there instead of when someone next wants its figures.
  if(QUELT_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001 ${ARG_SMOKE_ARGS})
    set_tests_properties(${name}_smoke PROPERTIES LABELS bench)
  endif()
endfunction()

# The engine library and the slim library compile the same sources of the graph data model,
# the graph building interface and the parameter serialisers; evaluation members exist only
# in the engine build. A folder registers its sources here and the two libraries are made
# from the lists at the end of the top-level CMakeLists.txt (cmake/QueltLibraries.cmake).
# Sources see QUELT_WITH_EVALUATION as 1 in the engine build and 0 in the slim build.
#
#   quelt_common_sources(<files...>)   both libraries
#   quelt_engine_sources(<files...>)   the engine library only
#   quelt_slim_sources(<files...>)     the slim library only
#   quelt_common_link(<targets...>)    linked by both (PUBLIC)
#   quelt_engine_link(<targets...>)    linked by the engine only (PRIVATE)
#   quelt_slim_link(<targets...>)      linked by the slim library only (PRIVATE)
function(_quelt_append prop)
  set(files)
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f} OR TARGET ${f} OR f MATCHES "::")
      list(APPEND files ${f})
    else()
      list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ${prop} ${files})
endfunction()
function(quelt_common_sources)
  _quelt_append(QUELT_COMMON_SOURCES ${ARGN})
endfunction()
function(quelt_engine_sources)
  _quelt_append(QUELT_ENGINE_SOURCES ${ARGN})
endfunction()
function(quelt_slim_sources)
  _quelt_append(QUELT_SLIM_SOURCES ${ARGN})
endfunction()
function(quelt_common_link)
  set_property(GLOBAL APPEND PROPERTY QUELT_COMMON_LINK ${ARGN})
endfunction()
function(quelt_engine_link)
  set_property(GLOBAL APPEND PROPERTY QUELT_ENGINE_LINK ${ARGN})
endfunction()
function(quelt_slim_link)
  set_property(GLOBAL APPEND PROPERTY QUELT_SLIM_LINK ${ARGN})
endfunction()
