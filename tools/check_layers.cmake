# Checks every #include "folder/..." under src/ and tests/ against the layer table in
# tools/layers.txt and fails, naming file and line, on one the table does not allow.
#
#   cmake -DROOT=<checkout> -P tools/check_layers.cmake
#
# A file in src/<folder>/ may include <folder> and the folders its table line lists; a
# file in tests/<folder>/ may also include tests/support. Includes whose first part is
# no folder of the table (system headers, files beside the includer) are not checked.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  get_filename_component(ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

include("${ROOT}/tools/layers.cmake")
tessary_read_layers("${ROOT}/tools/layers.txt")

file(GLOB_RECURSE files RELATIVE "${ROOT}"
     "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp" "${ROOT}/src/*.h"
     "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.hpp" "${ROOT}/tests/*.h")
list(SORT files)

set(problems 0)
foreach(file IN LISTS files)
  if(NOT file MATCHES "^(src|tests)/([^/]+)/")
    continue()
  endif()
  set(tree "${CMAKE_MATCH_1}")
  set(folder "${CMAKE_MATCH_2}")
  if(tree STREQUAL "tests" AND folder STREQUAL "data")
    continue()
  endif()
  list(FIND TESSARY_LAYERS "${folder}" known)
  if(known EQUAL -1)
    if(tree STREQUAL "src")
      message(NOTICE "${file}: folder ${folder} is not in tools/layers.txt")
      math(EXPR problems "${problems} + 1")
      continue()
    endif()
    # A test folder of no layer (tests/fuzz) may use only the test helpers.
    set(allowed support)
  else()
    set(allowed ${folder} ${TESSARY_USES_${folder}})
    if(tree STREQUAL "tests")
      list(APPEND allowed support)
    endif()
  endif()

  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\"")
  if(NOT includes)
    continue()
  endif()
  file(READ "${ROOT}/${file}" text)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
    if(target MATCHES "(^|/)\\.\\.(/|$)")
      set(used "..")
    elseif(target MATCHES "^([^/]+)/")
      set(used "${CMAKE_MATCH_1}")
      list(FIND TESSARY_LAYERS "${used}" is_layer)
      if(is_layer EQUAL -1)
        continue()
      endif()
      list(FIND allowed "${used}" permitted)
      if(NOT permitted EQUAL -1)
        continue()
      endif()
    else()
      continue()
    endif()
    # Line number: count the line feeds before the include.
    string(FIND "${text}" "${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX REPLACE "[^\n]" "" feeds "${before}")
    string(LENGTH "${feeds}" number)
    math(EXPR number "${number} + 1")
    if(used STREQUAL "..")
      message(NOTICE "${file}:${number}: #include \"${target}\" climbs out of its folder")
    else()
      message(NOTICE "${file}:${number}: #include \"${target}\": ${tree}/${folder} may not use ${used}")
    endif()
    math(EXPR problems "${problems} + 1")
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) against the layer table in tools/layers.txt")
endif()
list(LENGTH files count)
message(STATUS "layers: ${count} files checked, every include keeps to tools/layers.txt")
