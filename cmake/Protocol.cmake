# The schemas: every .proto under client/src/protocol is compiled by the
# system's protoc for the lite runtime, together with protoc-gen-dizu, which
# adds the canonical-hash member to each generated class. Generated code
# stays in the build tree. The schema library itself is the protocol area of
# client/CMakeLists.txt.
find_package(Protobuf REQUIRED)

add_executable(protoc-gen-dizu ${PROJECT_SOURCE_DIR}/tools/protoc-gen-dizu/main.cpp)
target_link_libraries(protoc-gen-dizu PRIVATE protobuf::libprotoc protobuf::libprotobuf)
target_compile_options(protoc-gen-dizu PRIVATE ${HALCYX_WARNINGS})
# A build tool, not library code: keep sanitizer runtimes out of it so a
# sanitized build does not fail on the compiler's own shutdown leaks.
target_compile_options(protoc-gen-dizu PRIVATE -fno-sanitize=all)
target_link_options(protoc-gen-dizu PRIVATE -fno-sanitize=all)

set(HALCYX_PROTO_ROOT ${PROJECT_SOURCE_DIR}/client/src)
set(HALCYX_PROTO_OUT ${CMAKE_BINARY_DIR}/generated)
file(GLOB_RECURSE halcyx_protos CONFIGURE_DEPENDS
     RELATIVE ${HALCYX_PROTO_ROOT} ${HALCYX_PROTO_ROOT}/protocol/*.proto)

# Every schema depends on all others, so that a change to an imported file
# regenerates its importers.
set(halcyx_protos_abs)
foreach(proto ${halcyx_protos})
  list(APPEND halcyx_protos_abs ${HALCYX_PROTO_ROOT}/${proto})
endforeach()

# halcyx_proto_sources(VAR) adds the rules that generate the code of every
# schema and sets VAR to the generated sources. Call it in the folder that
# builds the library over them: CMake attaches the rules to targets there.
function(halcyx_proto_sources var)
  set(out_srcs)
  foreach(proto ${halcyx_protos})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(out_h ${HALCYX_PROTO_OUT}/${stem}.pb.h)
    set(out_cc ${HALCYX_PROTO_OUT}/${stem}.pb.cc)
    add_custom_command(
      OUTPUT ${out_h} ${out_cc}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${HALCYX_PROTO_OUT}
      COMMAND protobuf::protoc
              --proto_path=${HALCYX_PROTO_ROOT}
              --cpp_out=${HALCYX_PROTO_OUT}
              --plugin=protoc-gen-dizu=$<TARGET_FILE:protoc-gen-dizu>
              --dizu_out=${HALCYX_PROTO_OUT}
              ${proto}
      DEPENDS ${HALCYX_PROTO_ROOT}/${proto} protoc-gen-dizu ${halcyx_protos_abs}
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND out_srcs ${out_cc})
  endforeach()
  set(${var} ${out_srcs} PARENT_SCOPE)
endfunction()
