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
option(QUELT_SANITIZE_POINTER_CHECKS
  "Address build: add UBSan's per-access checks (alignment, null, pointer-overflow, object-size, vptr)" OFF)

# Every test executable labelled "threads" (quelt_add_test adds it here): what the ThreadSanitizer
# run builds and runs, `cmake --build build-tsan --target quelt_threaded_tests`.
add_custom_target(quelt_threaded_tests)
# Every test executable labelled "engine-free": the part of the suite that needs neither the
# engine library nor libtorch (platform layer, worker control, schemas, the core's cancellation),
# whose sanitizer builds CI runs by default, `cmake --build build-asan --target quelt_engine_free_tests`.
add_custom_target(quelt_engine_free_tests)
add_custom_target(quelt_engine_free_threaded_tests)

if(QUELT_SANITIZE STREQUAL "")
  return()
elseif(QUELT_SANITIZE STREQUAL "address")
  # UBSan stays recoverable so its suppression file can silence a check; halt_on_error in the
  # runtime options still stops the test at the first report that is not suppressed.
  set(_quelt_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
  # UBSan's checks on every pointer access double the compile time of the template-heavy
  # sources and mostly repeat what ASan already reports (a null or out-of-object access stops
  # the test either way; x86 does not fault on misalignment). The default keeps the checks on
  # values that ASan cannot see (signed overflow, shifts, division by zero, bounds of arrays,
  # bool and enum loads, float casts, missing returns, unreachable code);
  # QUELT_SANITIZE_POINTER_CHECKS=ON adds the rest for a fuller, slower run.
  if(NOT QUELT_SANITIZE_POINTER_CHECKS)
    list(APPEND _quelt_sanitize_flags -fno-sanitize=alignment,null,pointer-overflow,object-size,vptr)
  endif()
elseif(QUELT_SANITIZE STREQUAL "thread")
  set(_quelt_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
else()
  message(FATAL_ERROR "QUELT_SANITIZE must be empty, address or thread, not '${QUELT_SANITIZE}'")
endif()
# -O1 -g1: the optimisation level the sanitizers are made for (every access still checked, stack
# traces still whole) and line tables for the reports, without the full debug information.
# Compile times of the heaviest sources with GCC 12, one file at a time on a shared, loaded
# machine (load 9-15 on 8 cores, so +-30 %), in seconds:
#                                    -O3 plain  -O3 ASan+UBSan  -O1 ASan+UBSan  -O1 ASan  -O1 default
#   tensor/quelt_tensor.cpp              21-26          44-52           27-35       20-35       27
#   tensor/order_range.cpp                   -             38              24           -        -
#   tensor/kernels_resample.cpp              -             83              57           -       32
#   evaluation/node_evaluation.cpp           -             87              42           -       33
#   evaluation/runs/sources.cpp              -             45              21           -        -
#   evaluation/runs/filters.cpp              -             65              46           -        -
#   ops/descriptor_rules.cpp                27            134           67-79          37       49
#   tests/.../model_server_test.cpp         54             95              50          52       66
# ("-O1 default": ASan+UBSan without the pointer checks, as built here.) Without -g1 nothing
# measurable is gained (quelt_tensor 24-34 s, descriptor_rules 98 s, model_server_test 93 s,
# within the noise); leaving out vptr, null, alignment, pointer-overflow or object-size alone
# gains little, the five together bring the compile near the plain one.
# The sanitizer flags come after the build type's -O3 on the command line, so -O1 holds.
add_compile_options(${_quelt_sanitize_flags} -O1 -g1)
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
