# Makes the engine library (and, once it has sources of its own, the slim library) from the
# source lists the folders registered with quelt_common_sources() and friends.
get_property(_common GLOBAL PROPERTY QUELT_COMMON_SOURCES)
get_property(_engine GLOBAL PROPERTY QUELT_ENGINE_SOURCES)
get_property(_slim GLOBAL PROPERTY QUELT_SLIM_SOURCES)
get_property(_common_link GLOBAL PROPERTY QUELT_COMMON_LINK)
get_property(_engine_link GLOBAL PROPERTY QUELT_ENGINE_LINK)
get_property(_slim_link GLOBAL PROPERTY QUELT_SLIM_LINK)

function(_quelt_public_library target output with_evaluation)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_definitions(${target} PUBLIC QUELT_WITH_EVALUATION=${with_evaluation})
  target_link_libraries(${target} PUBLIC quelt_schemas quelt_src_logger fmt::fmt ${_common_link}
    PRIVATE quelt_warnings)
endfunction()

if(_common OR _engine)
  _quelt_public_library(quelt_engine quelt_engine_${QUELT_LIB_VERSION} 1 ${_common} ${_engine})
  if(_engine_link)
    target_link_libraries(quelt_engine PRIVATE ${_engine_link})
  endif()
endif()
if(_slim)
  _quelt_public_library(quelt_engine_slim quelt_engine_slim_${QUELT_LIB_VERSION} 0 ${_common} ${_slim})
  # Beside the worker-control library and the worker program, which it finds in its own folder.
  set_target_properties(quelt_engine_slim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QUELT_RUNTIME_DIR})
  if(_slim_link)
    target_link_libraries(quelt_engine_slim PRIVATE ${_slim_link})
  endif()
endif()

# Public headers of the engine and the slim library (the umbrella header is <quelt/quelt.hpp>).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quelt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
if(TARGET quelt_engine)
  quelt_install_library(quelt_engine EXPORT_NAME engine)
endif()
if(TARGET quelt_engine_slim)
  quelt_install_library(quelt_engine_slim EXPORT_NAME slim)
endif()
