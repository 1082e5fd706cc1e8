# Fails when a source includes a header of a higher layer. Run with
#   cmake -DSRC=<src folder> [-DSTAMP=<file>] -P CheckLayers.cmake
# The layers, bottom to top; a folder may include its own headers and those of the folders
# listed before it.
set(LAYERS core base sys engine gui pool services http api modules app)

file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp")
set(_bad "")
foreach(_f IN LISTS _files)
  string(REGEX MATCH "^[^/]+" _layer "${_f}")
  list(FIND LAYERS "${_layer}" _mine)
  if(_mine EQUAL -1)
    continue()  # the entry point may include anything
  endif()
  file(STRINGS "${SRC}/${_f}" _includes REGEX "^#include \"[a-z_]+/")
  foreach(_inc IN LISTS _includes)
    string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" _to "${_inc}")
    list(FIND LAYERS "${_to}" _theirs)
    if(_theirs GREATER _mine)
      string(APPEND _bad "\n  src/${_f}: ${_inc}")
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "Includes of a higher layer (order: ${LAYERS}):${_bad}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
