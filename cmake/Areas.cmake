# One static library per source folder and one GoogleTest executable per test
# folder. Sources are globbed so that adding a file needs no edit here.

set(HALCYX_WARNINGS -Wall -Wextra)
if(HALCYX_WERROR)
  list(APPEND HALCYX_WARNINGS -Werror)
endif()

# halcyx_area(NAME DIR dir [RECURSE] [SOURCES generated...] [INCLUDES dirs...]
#             [USES areas...] [PUBLIC deps...] [PRIVATE deps...])
# Builds halcyx_<NAME> from DIR/*.cpp (with RECURSE, from every folder under
# DIR) and SOURCES. DIR is relative to the project root; headers are included
# as "<DIR>/x.h" relative to client/src. USES names the areas of ours that this one may include and
# links exactly those; each must be declared before, so the areas can only
# point down. scripts/check-layers reads the USES lists of client/CMakeLists.txt
# and holds every #include to them. PUBLIC and PRIVATE are outside
# dependencies.
function(halcyx_area name)
  cmake_parse_arguments(A "RECURSE" "DIR" "SOURCES;INCLUDES;USES;PUBLIC;PRIVATE" ${ARGN})
  get_property(declared GLOBAL PROPERTY HALCYX_AREAS)
  set(uses_libs)
  foreach(used ${A_USES})
    if(NOT used IN_LIST declared)
      message(FATAL_ERROR "area ${name} uses ${used}, which is not declared before it")
    endif()
    list(APPEND uses_libs halcyx_${used})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY HALCYX_AREAS ${name})
  set_property(GLOBAL PROPERTY HALCYX_AREA_USES_${name} ${A_USES})

  set(A_DIR ${PROJECT_SOURCE_DIR}/${A_DIR})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.cc)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.cc)
  endif()
  if(NOT srcs AND NOT A_SOURCES)
    # A header-only or not yet populated area still gives its users the
    # include path and the dependencies.
    add_library(halcyx_${name} INTERFACE)
    target_include_directories(halcyx_${name} INTERFACE ${PROJECT_SOURCE_DIR}/client/src
                                                        ${A_INCLUDES})
    target_link_libraries(halcyx_${name} INTERFACE ${uses_libs} ${A_PUBLIC})
    return()
  endif()
  add_library(halcyx_${name} STATIC ${srcs} ${A_SOURCES})
  target_include_directories(halcyx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/client/src ${A_INCLUDES})
  # Warnings for our own sources; generated ones are compiled as they come.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "${HALCYX_WARNINGS}")
  target_link_libraries(halcyx_${name} PUBLIC ${uses_libs} ${A_PUBLIC} PRIVATE ${A_PRIVATE})
endfunction()

# halcyx_area_links(VAR NAME) sets VAR to the libraries of NAME and of every
# area it uses.
function(halcyx_area_links var name)
  get_property(uses GLOBAL PROPERTY HALCYX_AREA_USES_${name})
  set(libs halcyx_${name})
  foreach(used ${uses})
    list(APPEND libs halcyx_${used})
  endforeach()
  set(${var} ${libs} PARENT_SCOPE)
endfunction()

# halcyx_support_of(VAR libs...) sets VAR to the test-support libraries,
# declared so far, of the areas whose libraries are given.
function(halcyx_support_of var)
  set(support)
  foreach(lib ${ARGN})
    string(REGEX REPLACE "^halcyx_" "halcyx_test_support_" support_lib ${lib})
    if(TARGET ${support_lib})
      list(APPEND support ${support_lib})
    endif()
  endforeach()
  set(${var} ${support} PARENT_SCOPE)
endfunction()

# halcyx_test_support(NAME [LINKS libs...])
# Builds halcyx_test_support_<NAME> from client/test/support/<NAME>/*.cpp:
# fixtures that use area NAME and what it may use, and so serve the tests of
# NAME and of every area above it. It links the test support of the areas
# NAME uses that is declared before it. LINKS are outside dependencies.
function(halcyx_test_support name)
  cmake_parse_arguments(A "" "" "LINKS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/client/test/support/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  halcyx_area_links(libs ${name})
  halcyx_support_of(support ${libs})
  add_library(halcyx_test_support_${name} STATIC ${srcs})
  target_compile_options(halcyx_test_support_${name} PRIVATE ${HALCYX_WARNINGS})
  target_include_directories(halcyx_test_support_${name} PUBLIC ${PROJECT_SOURCE_DIR}/client/test)
  target_link_libraries(halcyx_test_support_${name} PUBLIC ${libs} ${support} ${A_LINKS}
    GTest::gtest)
  # Fixtures and tests may include tarnik/cpp/test_hooks.h.
  target_compile_definitions(halcyx_test_support_${name} PUBLIC HALCYX_TEST_HOOKS)
endfunction()

# halcyx_test_support_libraries() declares the test-support library of every
# floor, once: the tests' build calls it, and so do the builds without tests
# that still run whole participants in the test host (the benchmarks, the
# fuzz targets), which then compile no test executable. The library areas
# stay compiled as they ship in those builds.
macro(halcyx_test_support_libraries)
  if(NOT TARGET halcyx_test_support_engine)
    find_package(GTest REQUIRED)
    halcyx_test_support(foundation)
    halcyx_test_support(tarnik LINKS OpenSSL::Crypto)
    halcyx_test_support(host)
    halcyx_test_support(core LINKS OpenSSL::Crypto PkgConfig::SODIUM)
    halcyx_test_support(lpl)
    halcyx_test_support(meeting)
    halcyx_test_support(engine)
    # The module-level test host: the recording host objects and the
    # participants' engines that speak through the module.
    halcyx_test_support(host_module)
  endif()
endmacro()

# halcyx_area_tests(NAME [AREA area] [LINKS libs...])
# Builds <NAME>_tests from the folder's *_test.cpp, linked to area NAME (or
# AREA, for tests that are not an area's own, such as those of a test-support
# library), the areas it uses and their test support; LINKS are outside
# dependencies that the tests use directly. Test suites whose name contains
# "Threads" carry the CTest label "threads", for picking the threading tests
# alone (ctest -L threads).
function(halcyx_area_tests name)
  cmake_parse_arguments(A "" "AREA" "LINKS" ${ARGN})
  if(NOT A_AREA)
    set(A_AREA ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  halcyx_area_links(libs ${A_AREA})
  halcyx_support_of(support ${libs})
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${HALCYX_WARNINGS})
  target_compile_definitions(${name}_tests PRIVATE
    HALCYX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data" HALCYX_TEST_HOOKS)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/client/test)
  target_link_libraries(${name}_tests PRIVATE ${libs} ${support} ${A_LINKS}
    GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests TEST_FILTER "-*Threads*"
                       DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}_tests TEST_FILTER "*Threads*"
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads)
endfunction()
