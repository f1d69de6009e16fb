# Every library the tree builds on, found once, here, before any folder: imported targets made
# at the top level are seen by every folder, so none is promoted to global scope.
#
# Dependencies that are not Debian packages live in project-local prefixes made by
# scripts/install-deps.sh (.deps/onnxruntime, .deps/sentencepiece).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# The public headers use OpenCV's core module; the engine also its image modules.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs highgui features2d calib3d)

# The engine library only.
# libtorch: the one way the tree finds and links it is the quelt_libtorch target.
find_package(Torch REQUIRED)
add_library(quelt_libtorch INTERFACE)
target_link_libraries(quelt_libtorch INTERFACE torch)
# libtorch's operator and scalar headers include the operations they use, not every operation.
target_compile_definitions(quelt_libtorch INTERFACE AT_PER_OPERATOR_HEADERS)
# libtorch runs at::parallel_for on OpenMP, inline in the caller's code.
find_package(OpenMP REQUIRED COMPONENTS CXX)
# Delaunay triangulation: Qhull's reentrant library through its class interface.
find_package(Qhull REQUIRED CONFIG)
find_package(onnxruntime 1.21 REQUIRED)  # .deps/onnxruntime, with the project's own CMake config
# The tokenizers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUELT_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QUELT_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(sentencepiece REQUIRED)  # the static rebuild in .deps/sentencepiece, never Debian's shared one

# Files linked in as read-only data.
include(${CMAKE_CURRENT_LIST_DIR}/QueltEmbed.cmake)
