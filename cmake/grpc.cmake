# gRPC and protobuf through pkg-config (Debian's CMake packages of gRPC are incomplete),
# and a helper that compiles .proto files into a library at build time.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# tarnwell_proto_library(<target> <file.proto> [PB_NAMESPACE]): generated messages
# and services, with includes as "<folder of the proto>/<name>.pb.h" from the build
# tree. With PB_NAMESPACE the C++ code of package P lives in namespace P::pb.
function(tarnwell_proto_library target proto)
  cmake_parse_arguments(ARG "PB_NAMESPACE" "" "" ${ARGN})
  get_filename_component(name ${proto} NAME_WE)
  get_filename_component(proto_abs ${proto} ABSOLUTE)
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel_dir})
  set(outputs ${out_dir}/${name}.pb.cc ${out_dir}/${name}.pb.h
              ${out_dir}/${name}.grpc.pb.cc ${out_dir}/${name}.grpc.pb.h)
  set(rename "")
  if(ARG_PB_NAMESPACE)
    file(READ ${proto_abs} proto_text)
    string(REGEX MATCH "\npackage ([a-z_]+);" _ "${proto_text}")
    string(REPLACE ";" "," files_arg "${outputs}")
    set(rename COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_MATCH_1} -DFILES=${files_arg}
               -P ${CMAKE_SOURCE_DIR}/cmake/rename_namespace.cmake)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${PROTOC} --proto_path=${CMAKE_SOURCE_DIR}
            --cpp_out=${CMAKE_BINARY_DIR}/generated
            --grpc_out=${CMAKE_BINARY_DIR}/generated
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
            ${proto_abs}
    ${rename}
    DEPENDS ${proto_abs} ${CMAKE_SOURCE_DIR}/cmake/rename_namespace.cmake
    COMMENT "protoc ${rel_dir}/${name}.proto")
  add_library(${target} ${outputs})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
  # Generated code is not ours to keep warning-clean.
  target_compile_options(${target} PRIVATE -w)
endfunction()
