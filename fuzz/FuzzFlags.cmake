# The fuzz build: everything compiled with libFuzzer's coverage
# instrumentation and with AddressSanitizer and UndefinedBehaviorSanitizer, so
# that a fault deep in library code is seen where it happens. Only the fuzz
# executables link the libFuzzer runtime (fuzz/CMakeLists.txt); build tools
# such as protoc-gen-dizu switch all of it off again.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "HALCYX_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
if(NOT HALCYX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALCYX_FUZZ brings its own sanitizers; leave HALCYX_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
