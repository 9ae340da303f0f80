# Reads the layer table (tools/layers.txt) into
#   TESSARY_LAYERS           the folders in table order, "support" included;
#   TESSARY_USES_<folder>    the folders <folder> may use;
#   TESSARY_ROOMS            the rooms ("<folder>/<sub-folder>"), bottom to top;
#   TESSARY_ROOM_USES_<room> the rooms of its folder <room> may use.
# Shared by CMakeLists.txt (which links by it) and tools/check_layers.cmake.
function(tessary_read_layers table)
  file(STRINGS "${table}" lines)
  set(layers "")
  set(rooms "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(POP_FRONT words name)
    # A layer line names a folder; a room line ("room <folder>/<sub-folder> ...") a room.
    set(kind layers)
    set(uses_prefix TESSARY_USES_)
    if(name STREQUAL "room")
      list(POP_FRONT words name)
      set(kind rooms)
      set(uses_prefix TESSARY_ROOM_USES_)
    endif()
    foreach(used IN LISTS words)
      list(FIND ${kind} "${used}" seen)
      if(seen EQUAL -1)
        message(FATAL_ERROR "${table}: ${name} uses ${used}, which is not listed above it")
      endif()
    endforeach()
    list(APPEND ${kind} "${name}")
    set(${uses_prefix}${name} "${words}" PARENT_SCOPE)
  endforeach()
  set(TESSARY_LAYERS "${layers}" PARENT_SCOPE)
  set(TESSARY_ROOMS "${rooms}" PARENT_SCOPE)
endfunction()
