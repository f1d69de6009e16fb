# The engine library, made of the folders' engine object libraries (the slim library is made in
# slim/ of their slim ones).
set(QUELT_ENGINE_COMPONENTS
  quelt_core_engine
  quelt_records_engine
  quelt_ops_engine
  quelt_tensor_engine
  quelt_inference_files_engine
  quelt_inference_tokenizer_engine
  quelt_inference_runners_engine
  quelt_inference_engine
  quelt_inference_server_engine
  quelt_evaluation_engine
  quelt_serialization_engine)

# Compiled with hidden visibility: it exports the quelt:: classes and functions the public
# headers mark with QUELT_API.
add_library(quelt_engine SHARED)
set_target_properties(quelt_engine PROPERTIES OUTPUT_NAME quelt_engine_${QUELT_LIB_VERSION})
target_include_directories(quelt_engine PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_definitions(quelt_engine PUBLIC QUELT_WITH_EVALUATION=1)
target_link_libraries(quelt_engine
  PUBLIC quelt_schemas quelt_src_logger fmt::fmt opencv_core
  PRIVATE ${QUELT_ENGINE_COMPONENTS} quelt_warnings "-Wl,--no-undefined")
quelt_public_library_exports(quelt_engine)

# The engine's objects in one static library, for the tests, benchmarks and tools that use its
# internal headers and functions (hidden in the shared library). A program links either this or
# the shared library, never both: two copies of the engine in one process would each keep their
# own node counter, result cache and model server (tests/scripts checks the test programs with ldd).
add_library(quelt_engine_internals STATIC)
target_link_libraries(quelt_engine_internals PUBLIC ${QUELT_ENGINE_COMPONENTS}
  opencv_imgproc opencv_imgcodecs $<BUILD_INTERFACE:quelt_ipc_schema>)

# Public headers of the engine and the slim library (the umbrella header is <quelt/quelt.hpp>).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quelt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
quelt_install_library(quelt_engine EXPORT_NAME engine)
