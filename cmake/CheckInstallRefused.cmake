# Runs `cmake --install` on the build BUILD (a build with tests) into a
# fresh prefix under it and fails unless the install is refused with the
# test-hooks message and leaves the prefix without a single file.
#   cmake -DBUILD=<build folder> -P cmake/CheckInstallRefused.cmake
set(prefix "${BUILD}/install-refused")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB_RECURSE installed "${prefix}/*")
file(REMOVE_RECURSE "${prefix}")
if(result EQUAL 0)
  message(FATAL_ERROR "cmake --install of a build with tests succeeded")
endif()
# CMake wraps the message: compare it with its blanks folded.
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
if(NOT said MATCHES "holds the crypto layer's test hooks and is not installed")
  message(FATAL_ERROR "cmake --install failed without the test-hooks message:\n${out}${err}")
endif()
if(installed)
  message(FATAL_ERROR "the refused install copied files: ${installed}")
endif()
message(STATUS "cmake --install of a build with tests is refused, nothing copied")
