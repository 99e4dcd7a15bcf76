# One static library per source folder and one GoogleTest executable per test
# folder. Sources are globbed so that adding a file needs no edit here.

set(HALCYX_WARNINGS -Wall -Wextra)
if(HALCYX_WERROR)
  list(APPEND HALCYX_WARNINGS -Werror)
endif()

# halcyx_area(NAME DIR [PUBLIC deps...] [PRIVATE deps...])
# Builds halcyx_<NAME> from DIR/*.cpp; headers are included as "<DIR>/x.h"
# relative to client/src.
function(halcyx_area name)
  cmake_parse_arguments(A "" "DIR" "PUBLIC;PRIVATE" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.cc)
  if(NOT srcs)
    # A header-only or not yet populated area still gives its users the
    # include path and the dependencies.
    add_library(halcyx_${name} INTERFACE)
    target_include_directories(halcyx_${name} INTERFACE ${PROJECT_SOURCE_DIR}/client/src)
    target_link_libraries(halcyx_${name} INTERFACE ${A_PUBLIC})
    return()
  endif()
  add_library(halcyx_${name} STATIC ${srcs})
  target_include_directories(halcyx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/client/src)
  target_compile_options(halcyx_${name} PRIVATE ${HALCYX_WARNINGS})
  target_link_libraries(halcyx_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
endfunction()

# halcyx_area_tests(NAME [LINKS libs...])
# Builds <NAME>_tests from the folder's *_test.cpp. Test suites whose name
# contains "Threads" carry the CTest label "threads"; the ThreadSanitizer run
# picks them by that label.
function(halcyx_area_tests name)
  cmake_parse_arguments(A "" "" "LINKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${HALCYX_WARNINGS})
  target_compile_definitions(${name}_tests PRIVATE
    HALCYX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/client/test)
  target_link_libraries(${name}_tests PRIVATE ${A_LINKS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests TEST_FILTER "-*Threads*"
                       DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}_tests TEST_FILTER "*Threads*"
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads)
endfunction()
