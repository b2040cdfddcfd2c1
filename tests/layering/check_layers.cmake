# Refuses an include from a folder above the includer's own.
#   cmake -DROOT=<tree> -P check_layers.cmake
# Every "#include "<folder>/..."" of the tree's sources and tests is looked up
# in the table below: a folder may include itself and what its row names (the
# rows below it, collected). Tests are held to the folder they test; tests of
# the client may also start a real server in-process. Folders with no row
# (bench, fuzz targets, scripts) sit on top of everything and are not checked.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()

# folder | the folders directly below it that it may include, comma-separated
set(layers
  "platform|"
  "foundation|platform"
  "protocol|foundation"
  "server|protocol"
  "modules/compute|protocol"
  "modules/bridge|protocol"
  "client/net|protocol"
  "client/config|client/net"
  "client/widgets|client/config"
  "client/process_view|client/widgets"
  "client/editors|client/widgets"
  "client/settings|client/process_view,client/editors"
  "client/app|client/settings")

set(known)
foreach(row ${layers})
  string(REGEX REPLACE "[|,]" ";" parts "${row}")
  list(GET parts 0 folder)
  list(LENGTH parts n)
  set(below)
  if(n GREATER 1)
    list(SUBLIST parts 1 -1 direct)
    foreach(d ${direct})
      list(APPEND below ${d} ${allowed_${d}})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES below)
  set(allowed_${folder} ${below})
  list(APPEND known ${folder})
endforeach()

# The folder a path belongs to, or empty when it is not a layered folder.
function(layer_of path out)
  string(REGEX REPLACE "^tests/" "" p "${path}")
  set(result "")
  if(p MATCHES "^(client|modules)/([^/]+)/")
    set(result "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
  elseif(p MATCHES "^client/[^/]+$")
    # Helpers of every client test program (prompts, the test main).
    set(result "client/widgets")
  elseif(p MATCHES "^support/")
    # Programs the tests start: they use what a helper program may use.
    set(result "protocol")
  elseif(p MATCHES "^([^/]+)/")
    set(result "${CMAKE_MATCH_1}")
  endif()
  list(FIND known "${result}" at)
  if(at LESS 0)
    set(result "")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(sources)
foreach(top platform foundation protocol server modules client tests)
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${top}/*.h ${ROOT}/${top}/*.cpp)
  list(APPEND sources ${found})
endforeach()
set(faults 0)
foreach(file ${sources})
  if(file MATCHES "^tests/layering/")
    continue()
  endif()
  layer_of("${file}" from)
  if(NOT from)
    continue()
  endif()
  set(may ${from} ${allowed_${from}})
  if(file MATCHES "^tests/client/")
    list(APPEND may server)
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    if(NOT line MATCHES "\"([^\"]+)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(header MATCHES "^tests/")
      continue()
    endif()
    layer_of("${header}" to)
    if(NOT to)
      continue()
    endif()
    list(FIND may "${to}" ok)
    if(ok LESS 0)
      message("${file} includes ${header}: ${from} may not include ${to}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "check_layers: ${faults} include(s) against the order of the folders")
endif()
list(LENGTH sources count)
message("check_layers: ${count} files, every include looks down")
