# The layer order of the tree's folders (cmake/layers.txt, also read by scripts/check-layers.py
# and scripts/check-link-layers.py), enforced by the build: a folder's targets compile with one
# include folder, a view of the tree in the build folder that holds only the folders they may
# use, so an include of a higher folder fails with the header not found.
#
#   QUELT_LAYERS                  the folders, lowest first
#   QUELT_LAYER_PUBLIC_<folder>   the names under include/quelt/ whose headers it defines
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/layers.txt)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt _quelt_layer_lines)
set(QUELT_LAYERS)
foreach(_line IN LISTS _quelt_layer_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" _words "${_line}")
  list(POP_FRONT _words _folder)
  list(APPEND QUELT_LAYERS ${_folder})
  set(QUELT_LAYER_PUBLIC_${_folder} ${_words})
endforeach()

# quelt_layer_view(<folder> <variable> [ROOT <source root>] [BINARY_DIR <folder>]): makes the
# view of <folder> and sets <variable> to its path. The view holds a link to each folder of the
# source root at or below <folder> and, in quelt/, a link to each public header folder they
# define (and quelt/quelt.hpp, in the views of its folder and above).
# ROOT and BINARY_DIR default to the project's (the test of the scheme makes views of its own).
function(quelt_layer_view folder variable)
  cmake_parse_arguments(ARG "" "ROOT;BINARY_DIR" "" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  if(NOT ARG_BINARY_DIR)
    set(ARG_BINARY_DIR ${PROJECT_BINARY_DIR})
  endif()
  list(FIND QUELT_LAYERS ${folder} level)
  if(level LESS 0)
    message(FATAL_ERROR "${folder} is not a folder of cmake/layers.txt")
  endif()
  set(view ${ARG_BINARY_DIR}/layers/${folder})
  get_property(made GLOBAL PROPERTY QUELT_LAYER_VIEW_${folder}_${ARG_BINARY_DIR})
  if(NOT made)
    # Made afresh at each configure, so that a folder moved up or down the list leaves no link.
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view}/quelt)
    foreach(index RANGE ${level})
      list(GET QUELT_LAYERS ${index} lower)
      if(EXISTS ${ARG_ROOT}/${lower})
        file(CREATE_LINK ${ARG_ROOT}/${lower} ${view}/${lower} SYMBOLIC)
      endif()
      foreach(sub IN LISTS QUELT_LAYER_PUBLIC_${lower})
        if(EXISTS ${ARG_ROOT}/include/quelt/${sub})
          file(CREATE_LINK ${ARG_ROOT}/include/quelt/${sub} ${view}/quelt/${sub} SYMBOLIC)
        endif()
      endforeach()
    endforeach()
    set_property(GLOBAL PROPERTY QUELT_LAYER_VIEW_${folder}_${ARG_BINARY_DIR} TRUE)
  endif()
  set(${variable} ${view} PARENT_SCOPE)
endfunction()

# quelt_layer_includes(<target> <folder>): <target> compiles with the view of <folder> as its
# only include folder of the tree (the generated schema headers and the platform libraries'
# headers come with the targets it links).
function(quelt_layer_includes target folder)
  quelt_layer_view(${folder} view)
  target_include_directories(${target} PRIVATE ${view})
endfunction()

# quelt_test_support_view(<variable>): a folder whose tests/ holds a link to each header of the
# shared test support (tests/*.hpp) and nothing else of tests/, for the benchmarks.
function(quelt_test_support_view variable)
  set(view ${PROJECT_BINARY_DIR}/layers/test_support)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.hpp)
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/tests)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${view}/tests/${name} SYMBOLIC)
  endforeach()
  set(${variable} ${view} PARENT_SCOPE)
endfunction()

# The folder of the tree a CMakeLists.txt folder belongs to (its first component), in <variable>.
function(quelt_folder_of directory variable)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${directory})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(${variable} ${top} PARENT_SCOPE)
endfunction()

# quelt_write_layer_objects(<file>): writes "<folder> <object file>" for each object file of each
# target made in a folder of the layer list, for scripts/check-link-layers.py.
function(quelt_write_layer_objects file)
  set(content "")
  get_property(directories DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    quelt_folder_of(${directory} folder)
    if(NOT folder IN_LIST QUELT_LAYERS)
      continue()
    endif()
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(OBJECT_LIBRARY|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        string(APPEND content "$<$<BOOL:$<TARGET_OBJECTS:${target}>>:${folder} $<JOIN:$<TARGET_OBJECTS:${target}>,\n${folder} >\n>")
      endif()
    endforeach()
  endwhile()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
