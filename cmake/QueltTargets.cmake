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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# quelt_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(quelt_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark quelt_warnings)
endfunction()
