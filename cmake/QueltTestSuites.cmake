# Read by CTest, from the include file quelt_add_test writes for each GoogleTest program: lists
# the program's cases and adds one CTest test named after the program that runs all its cases in
# one process. A test program loads libtorch, onnxruntime and OpenCV's modules when it starts
# (1.2-1.8 s of processor time), more than most of its suites take: one process per suite (215
# of them in 43 programs) spent about a third of the plain tests' processor time starting them.
#
# Set by the include file: QUELT_PROGRAM (the program), QUELT_TARGET (its target name),
# QUELT_LIST_FILE (where the tests made from the listing are kept; made again when the program is
# newer), QUELT_WORKING_DIR, QUELT_ENVIRONMENT and QUELT_LABELS (lists), QUELT_COST (added to
# the program's cost, its number of cases), QUELT_BUILD_DIR. With QUELT_LIST_ONLY (run as a script
# once the program is linked) only the list file is written; a listing that fails writes nothing,
# so that CTest lists the program again and reports the failure as a test.

if(QUELT_LIST_ONLY AND EXISTS "${QUELT_BUILD_DIR}/quelt_sanitizer_env.cmake")
  # The sanitizer options the tests run with.
  include("${QUELT_BUILD_DIR}/quelt_sanitizer_env.cmake")
endif()

if(NOT EXISTS "${QUELT_PROGRAM}")
  # Not built: a test that fails and says so, as CTest does for a missing program.
  add_test("${QUELT_TARGET}_NOT_BUILT" "${QUELT_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${QUELT_LIST_FILE}" OR "${QUELT_PROGRAM}" IS_NEWER_THAN "${QUELT_LIST_FILE}")
  # Listing loads the program with its libraries, which takes longer than a few seconds under a
  # sanitizer or on a busy machine.
  execute_process(COMMAND "${QUELT_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${QUELT_WORKING_DIR}"
    TIMEOUT 120
    OUTPUT_VARIABLE _listing
    ERROR_VARIABLE _listing_errors
    RESULT_VARIABLE _listed)
  if(NOT _listed EQUAL 0 AND QUELT_LIST_ONLY)
    return()
  endif()
  if(NOT _listed EQUAL 0)
    # The other programs' tests still run; this one fails with the listing's own output.
    message(WARNING "listing the cases of ${QUELT_PROGRAM} failed (${_listed}):\n${_listing}${_listing_errors}")
    add_test("${QUELT_TARGET}_NOT_LISTED" "${QUELT_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  # Suite lines start in the first column and end with a dot; "  # TypeParam = ..." and
  # "  # GetParam() = ..." comments are not part of the names.
  string(REGEX REPLACE "  #[^\n]*" "" _listing "${_listing}")
  string(REPLACE ";" "," _listing "${_listing}")
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_suites)
  set(_cases 0)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      list(APPEND _suites "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^  [^ ]" AND _suites)
      math(EXPR _cases "${_cases} + 1")
    endif()
  endforeach()
  if(NOT _suites AND QUELT_LIST_ONLY)
    return()
  endif()
  if(NOT _suites)
    message(WARNING "${QUELT_PROGRAM} lists no test suite:\n${_listing}")
    add_test("${QUELT_TARGET}_NOT_LISTED" "${QUELT_PROGRAM}" --gtest_list_tests)
    set_tests_properties("${QUELT_TARGET}_NOT_LISTED" PROPERTIES WILL_FAIL TRUE)
    return()
  endif()
  set(_content "# ${_cases} cases of ${QUELT_PROGRAM}, made from its --gtest_list_tests\n")
  set(_name "${QUELT_TARGET}")
  string(APPEND _content
    "add_test([=[${_name}]=] [=[${QUELT_PROGRAM}]=])\n"
    "set_tests_properties([=[${_name}]=] PROPERTIES WORKING_DIRECTORY [=[${QUELT_WORKING_DIR}]=]")
  if(QUELT_ENVIRONMENT)
    string(APPEND _content " ENVIRONMENT [=[${QUELT_ENVIRONMENT}]=]")
  endif()
  if(QUELT_LABELS)
    string(APPEND _content " LABELS [=[${QUELT_LABELS}]=]")
  endif()
  # Without timings of an earlier run (a fresh clone has none) CTest starts the tests of higher
  # COST first: the programs with more cases, and those that say so.
  set(_cost "${_cases}")
  if(QUELT_COST)
    math(EXPR _cost "${_cost} + ${QUELT_COST}")
  endif()
  string(APPEND _content " COST ${_cost})\n")
  # <target>_TESTS names the test, for the include files that set more properties on it.
  string(APPEND _content "set([=[${QUELT_TARGET}_TESTS]=] [=[${_name}]=])\n")
  file(WRITE "${QUELT_LIST_FILE}" "${_content}")
endif()
if(NOT QUELT_LIST_ONLY)
  include("${QUELT_LIST_FILE}")
endif()
