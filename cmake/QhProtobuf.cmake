# Message classes generated from .proto files at build time.
#
#   qh_protobuf_library(NAME <name> PROTO_DIR <dir> PROTOS <file>... [DEPS <lib>...])
#
# Compiles the schemas with Debian's protoc, with PROTO_DIR as the only import
# path (imports name files of the same folder), into the build tree at the
# source folder's relative path, and makes a static library of the classes.
# Headers are included as "<relative folder>/<file>.pb.h".

find_package(Protobuf REQUIRED)

function(qh_protobuf_library)
  cmake_parse_arguments(P "" "NAME;PROTO_DIR" "PROTOS;DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${P_PROTO_DIR})
  set(out ${PROJECT_BINARY_DIR}/${rel})
  file(MAKE_DIRECTORY ${out})
  set(sources "")
  set(inputs "")
  foreach(proto ${P_PROTOS})
    get_filename_component(stem ${proto} NAME_WE)
    list(APPEND sources ${out}/${stem}.pb.cc)
    list(APPEND inputs ${P_PROTO_DIR}/${proto})
  endforeach()
  set(headers ${sources})
  list(TRANSFORM headers REPLACE "\\.pb\\.cc$" ".pb.h")
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND protobuf::protoc --proto_path=${P_PROTO_DIR} --cpp_out=${out} ${P_PROTOS}
    WORKING_DIRECTORY ${P_PROTO_DIR}
    DEPENDS ${inputs} protobuf::protoc
    COMMENT "Generating message classes in ${rel}")
  add_library(${P_NAME} STATIC ${sources})
  # For the include check: a "<name>.pb.h" belongs to the library of "<name>.proto".
  set_property(GLOBAL APPEND PROPERTY QH_GENERATED_LIBRARIES ${P_NAME})
  foreach(kind HOME DIRS)
    set_property(GLOBAL PROPERTY QH_${kind}_${P_NAME} ${P_PROTO_DIR})
  endforeach()
  set_property(GLOBAL PROPERTY QH_DEPS_${P_NAME} ${P_DEPS})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_BINARY_DIR})
  target_include_directories(${P_NAME} SYSTEM PUBLIC ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf ${P_DEPS})
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
