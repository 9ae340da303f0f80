# Checks every #include "folder/..." under src/ and tests/ against the layer table in
# tools/layers.txt and fails, naming file and line, on one the table does not allow.
#
#   cmake -DROOT=<checkout> -P tools/check_layers.cmake
#
# A file in src/<folder>/ may include <folder> and the folders its table line lists; a
# file in tests/<folder>/ may also include tests/support. Includes whose first part is
# no folder of the table (system headers, files beside the includer) are not checked.
# Within a folder that has rooms (the table's "room" lines), a file in a room may include
# its own room and the rooms below it that its line lists; a file directly in the
# folder may include all of them.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  get_filename_component(ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")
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

  # The room the file stands in: none for a folder without rooms, "" directly in one.
  set(room_of_file NONE)
  foreach(room IN LISTS TESSARY_ROOMS)
    if(room MATCHES "^${folder}/")
      set(room_of_file "")
      break()
    endif()
  endforeach()
  if(NOT room_of_file STREQUAL "NONE" AND file MATCHES "^${tree}/${folder}/([^/]+)/")
    set(room_of_file "${folder}/${CMAKE_MATCH_1}")
    list(FIND TESSARY_ROOMS "${room_of_file}" known_room)
    if(known_room EQUAL -1)
      message(NOTICE "${file}: room ${room_of_file} is not in tools/layers.txt")
      math(EXPR problems "${problems} + 1")
      continue()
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
      set(why " climbs out of its folder")
    elseif(target MATCHES "^([^/]+)/")
      set(used "${CMAKE_MATCH_1}")
      list(FIND TESSARY_LAYERS "${used}" is_layer)
      if(is_layer EQUAL -1)
        continue()
      endif()
      list(FIND allowed "${used}" permitted)
      if(permitted EQUAL -1)
        set(why ": ${tree}/${folder} may not use ${used}")
      elseif(room_of_file STREQUAL "NONE" OR room_of_file STREQUAL "" OR NOT used STREQUAL folder)
        continue()
      else()
        # Within the folder: the door between the two rooms must open this way.
        set(target_room "${folder}/ itself")
        if(target MATCHES "^${folder}/([^/]+)/")
          set(target_room "${folder}/${CMAKE_MATCH_1}")
        endif()
        list(FIND TESSARY_ROOM_USES_${room_of_file} "${target_room}" through_door)
        if(target_room STREQUAL room_of_file OR NOT through_door EQUAL -1)
          continue()
        endif()
        set(why ": room ${room_of_file} may not use ${target_room}")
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
    message(NOTICE "${file}:${number}: #include \"${target}\"${why}")
    math(EXPR problems "${problems} + 1")
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) against the layer table in tools/layers.txt")
endif()
list(LENGTH files count)
message(STATUS "layers: ${count} files checked, every include keeps to tools/layers.txt")
