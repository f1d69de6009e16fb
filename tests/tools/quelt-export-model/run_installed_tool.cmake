# Installs the build into PREFIX and runs the export tool's tests against the installed tool.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed")
endif()
set(tool ${PREFIX}/bin/quelt-export-model)
if(NOT EXISTS ${tool})
  message(FATAL_ERROR "${tool} was not installed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env QUELT_EXPORT_TOOL=${tool} ${TEST_PROGRAM}
  RESULT_VARIABLE passed)
if(NOT passed EQUAL 0)
  message(FATAL_ERROR "the installed tool failed its tests")
endif()
