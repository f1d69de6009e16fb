cmake_policy(VERSION 3.25)
# Configures the planted tree of this folder's CMakeLists.txt and builds each target: those whose
# sources include only their own and lower folders build, the upward includes fail to compile
# with the header not found. Arguments: -DSOURCE_DIR=<quelt source root> -DWORK_DIR=<scratch folder>
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR} -G Ninja -DQUELT_SOURCE_DIR=${SOURCE_DIR}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the planted tree does not configure:\n${out}")
endif()

# target, whether it builds, the text its failure must show
set(cases
  "core_own_and_lower|TRUE|"
  "evaluation_downward|TRUE|"
  "core_upward|FALSE|evaluation/high.hpp: No such file or directory"
  "core_upward_public|FALSE|quelt/evaluation/public_high.hpp: No such file or directory")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 target)
  list(GET fields 1 builds)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 2)
    list(GET fields 2 expected)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target ${target}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(builds AND NOT code EQUAL 0)
    string(APPEND failures "${target} should build:\n${out}\n")
  elseif(NOT builds AND code EQUAL 0)
    string(APPEND failures "${target} built, its upward include should not compile\n")
  elseif(NOT builds AND NOT out MATCHES "${expected}")
    string(APPEND failures "${target} failed without \"${expected}\":\n${out}\n")
  else()
    message(STATUS "${target}: as expected")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
