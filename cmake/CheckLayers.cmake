# The layer check: cmake [-DROOT=<project root>] -P cmake/CheckLayers.cmake
# (scripts/check-layers, and the CTest test "layers").
#
# Reads the halcyx_area(NAME DIR dir ... USES areas...) calls of
# client/CMakeLists.txt, the one record of which area may use which, and
# fails when
# - a source or header under client/src (or host_module/) includes a header
#   of an area that its own area does not use;
# - a test or test-support file under client/test/<area>/ or
#   client/test/support/<area>/ does the same, or a library source includes
#   test support;
# - a file outside an area's own sources and tests includes one of its
#   private headers (those under an internal/ folder);
# - a test folder's CMakeLists.txt links a library of an area it may not use;
# - a source file lies in no area, or an area uses one not declared above it.
# Includes of other headers (system, outside libraries, a test's own
# helpers) are not ours to judge.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  get_filename_component(ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(violations)
macro(violation text)
  list(APPEND violations "${text}")
endmacro()

# The areas, in declaration order.
file(READ ${ROOT}/client/CMakeLists.txt text)
string(REGEX REPLACE "#[^\n]*" "" text "${text}")
string(REGEX MATCHALL "halcyx_area\\([^)]*\\)" calls "${text}")
set(areas)
foreach(call ${calls})
  string(REGEX REPLACE "^halcyx_area\\(|\\)$" "" body "${call}")
  string(STRIP "${body}" body)
  string(REGEX REPLACE "[ \t\r\n]+" ";" args "${body}")
  list(POP_FRONT args name)
  cmake_parse_arguments(A "RECURSE" "DIR" "SOURCES;INCLUDES;USES;PUBLIC;PRIVATE" ${args})
  if(NOT A_DIR)
    violation("client/CMakeLists.txt: area ${name} names no DIR")
    continue()
  endif()
  foreach(used ${A_USES})
    if(NOT used IN_LIST areas)
      violation("client/CMakeLists.txt: area ${name} uses ${used}, which is not declared above it")
    endif()
  endforeach()
  list(APPEND areas ${name})
  set(dir_${name} ${A_DIR})
  set(uses_${name} ${A_USES})
  # The path its headers are included by: relative to client/src, where the
  # include root is, or to the project root for a folder outside it.
  string(REGEX REPLACE "^client/src/" "" prefix_${name} "${A_DIR}")
endforeach()
if(NOT areas)
  message(FATAL_ERROR "check-layers: no halcyx_area call found in client/CMakeLists.txt")
endif()

# area_under(VAR kind path) sets VAR to the area whose folder (kind "dir",
# relative to the project root) or include prefix (kind "prefix") `path`
# lies under, the longest such one, or to "" for a path of no area.
function(area_under var kind path)
  set(best "")
  set(best_length 0)
  foreach(a ${areas})
    set(p "${${kind}_${a}}/")
    string(LENGTH "${p}" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL p AND length GREATER best_length)
      set(best ${a})
      set(best_length ${length})
    endif()
  endforeach()
  set(${var} "${best}" PARENT_SCOPE)
endfunction()

# check_file(file owner is_test) holds the includes of `file`, which belongs
# to area `owner`, to that area's floors.
set(checked_includes 0)
function(check_file file owner is_test)
  file(RELATIVE_PATH rel ${ROOT} ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  set(count ${checked_includes})
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    set(target "")
    if(inc MATCHES "^support/([^/]+)/")
      set(target ${CMAKE_MATCH_1})
      if(NOT is_test)
        violation("${rel}: library code includes test support \"${inc}\"")
        continue()
      endif()
      if(NOT target IN_LIST areas)
        violation("${rel}: \"${inc}\" is test support of no area")
        continue()
      endif()
    else()
      area_under(target prefix "${inc}")
      if(target STREQUAL "")
        continue()
      endif()
      string(LENGTH "${prefix_${target}}/" length)
      string(SUBSTRING "${inc}" ${length} -1 inside)
      if(inside MATCHES "(^|/)internal/" AND NOT target STREQUAL owner)
        violation("${rel}: \"${inc}\" is a private header of ${target}")
        continue()
      endif()
    endif()
    math(EXPR count "${count} + 1")
    if(NOT target STREQUAL owner AND NOT target IN_LIST uses_${owner})
      if(uses_${owner})
        string(REPLACE ";" " " may "${uses_${owner}}")
      else()
        set(may "nothing of ours")
      endif()
      violation("${rel}: ${owner} may not include \"${inc}\" of ${target} (${owner} uses ${may})")
    endif()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
  set(checked_includes ${count} PARENT_SCOPE)
endfunction()

set(suffixes *.h *.hpp *.cc *.cpp)

# The library's sources: each belongs to the area whose folder holds it.
set(library_files)
foreach(base client/src host_module)
  if(IS_DIRECTORY ${ROOT}/${base})
    set(globs)
    foreach(s ${suffixes})
      list(APPEND globs ${ROOT}/${base}/${s})
    endforeach()
    file(GLOB_RECURSE found ${globs})
    list(APPEND library_files ${found})
  endif()
endforeach()
foreach(file ${library_files})
  file(RELATIVE_PATH rel ${ROOT} ${file})
  area_under(owner dir "${rel}")
  if(owner STREQUAL "")
    violation("${rel}: in no area's folder")
    continue()
  endif()
  check_file(${file} ${owner} FALSE)
endforeach()

# The tests and their support: client/test/<area>/ and
# client/test/support/<area>/. client/test/e2e/ is no area's: its exchanges
# between whole participants stand above every area and may use them all.
set(uses_e2e ${areas})
set(globs)
foreach(s ${suffixes})
  list(APPEND globs ${ROOT}/client/test/${s})
endforeach()
file(GLOB_RECURSE test_files ${globs})
foreach(file ${test_files})
  file(RELATIVE_PATH rel ${ROOT}/client/test ${file})
  if(rel MATCHES "^support/([^/]+)/")
    set(owner ${CMAKE_MATCH_1})
  elseif(rel MATCHES "^([^/]+)/")
    set(owner ${CMAKE_MATCH_1})
  else()
    violation("client/test/${rel}: in no area's test folder")
    continue()
  endif()
  if(NOT owner IN_LIST areas AND NOT owner STREQUAL "e2e")
    violation("client/test/${rel}: ${owner} is no area")
    continue()
  endif()
  check_file(${file} ${owner} TRUE)
endforeach()

# What each test folder links of ours beyond its own area's floors.
file(GLOB test_lists ${ROOT}/client/test/*/CMakeLists.txt)
foreach(list_file ${test_lists})
  file(RELATIVE_PATH rel ${ROOT} ${list_file})
  get_filename_component(folder ${list_file} DIRECTORY)
  get_filename_component(owner ${folder} NAME)
  if(owner STREQUAL "support" OR NOT owner IN_LIST areas)
    continue()
  endif()
  file(READ ${list_file} text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "halcyx_(test_support_)?[a-z_]+" libs "${text}")
  foreach(lib ${libs})
    string(REGEX REPLACE "^halcyx_(test_support_)?" "" target "${lib}")
    if(target IN_LIST areas AND NOT target STREQUAL owner AND NOT target IN_LIST uses_${owner})
      violation("${rel}: the ${owner} tests may not link ${lib}")
    endif()
  endforeach()
endforeach()

list(LENGTH library_files library_count)
list(LENGTH test_files test_count)
list(LENGTH violations violation_count)
string(REPLACE ";" " " area_names "${areas}")
if(violation_count GREATER 0)
  foreach(v ${violations})
    message("${v}")
  endforeach()
  message(FATAL_ERROR "check-layers: ${violation_count} violation(s) of the floors of ${area_names}")
endif()
message("check-layers: ${library_count} library and ${test_count} test files, "
        "${checked_includes} includes of our areas, all within the floors of ${area_names}")
