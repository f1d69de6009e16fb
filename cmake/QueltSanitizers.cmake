# Sanitizer builds of the whole tree and its tests.
#
#   QUELT_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   QUELT_SANITIZE=thread    ThreadSanitizer (build-tsan/)
#
# CMakePresets.json has a configure, build and test preset for each ("asan", "tsan"). The
# runtime options and the suppression files in sanitizers/ are set for every test by a CTest
# include file, so a plain `ctest` in the build folder runs with them; scripts/sanitizer-env.sh
# exports the same options for running a test program by hand.
#
# libtorch, onnxruntime, OpenCV and protobuf are not instrumented. The suppression files name
# each of their frames that a report stops in, and why it is not ours to fix.
set(QUELT_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan), or empty")
set_property(CACHE QUELT_SANITIZE PROPERTY STRINGS "" address thread)

# Every test executable labelled "threads" (quelt_add_test adds it here): what the ThreadSanitizer
# run builds and runs, `cmake --build build-tsan --target quelt_threaded_tests`.
add_custom_target(quelt_threaded_tests)

if(QUELT_SANITIZE STREQUAL "")
  return()
elseif(QUELT_SANITIZE STREQUAL "address")
  # UBSan stays recoverable so its suppression file can silence a check; halt_on_error in the
  # runtime options still stops the test at the first report that is not suppressed.
  set(_quelt_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
elseif(QUELT_SANITIZE STREQUAL "thread")
  set(_quelt_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
else()
  message(FATAL_ERROR "QUELT_SANITIZE must be empty, address or thread, not '${QUELT_SANITIZE}'")
endif()
# -g1: line tables for the reports' stack traces, without the full debug information that
# makes the libtorch translation units slow to compile and link.
add_compile_options(${_quelt_sanitize_flags} -g1)
add_link_options(${_quelt_sanitize_flags})

execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/sanitizer-env.sh --cmake ${QUELT_SANITIZE}
  OUTPUT_VARIABLE _quelt_sanitizer_env RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "scripts/sanitizer-env.sh failed")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/quelt_sanitizer_env.cmake "${_quelt_sanitizer_env}")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_BINARY_DIR}/quelt_sanitizer_env.cmake)
message(STATUS "quelt: sanitizer build (${QUELT_SANITIZE}): ${_quelt_sanitize_flags}")
