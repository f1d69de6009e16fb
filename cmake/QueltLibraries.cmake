# Makes the engine library from the source lists the folders registered with
# quelt_common_component() and quelt_engine_sources(). The slim library is made in slim/.
get_property(_common GLOBAL PROPERTY QUELT_COMMON_SOURCES)
get_property(_engine GLOBAL PROPERTY QUELT_ENGINE_SOURCES)
get_property(_common_link GLOBAL PROPERTY QUELT_COMMON_LINK)
get_property(_engine_link GLOBAL PROPERTY QUELT_ENGINE_LINK)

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

# Public headers of the engine and the slim library (the umbrella header is <quelt/quelt.hpp>).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quelt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
if(TARGET quelt_engine)
  quelt_install_library(quelt_engine EXPORT_NAME engine)
endif()
