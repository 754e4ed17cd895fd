# vorn_library([NAME name] [FILES regex | EXCLUDE regex] [DEPS targets...]
#              [TEST_DEPS targets...])
#
# Declares the library of the current directory: every *.cc file except
# *_test.cc, *_bench.cc and *_main.cc. The target is named after the directory
# path (pkg/rhh -> vorn_pkg_rhh) unless NAME is given. Headers are included
# from the repository root ("pkg/rhh/rhh.h"). The *_test.cc files of the
# directory form one GoogleTest binary, <name>_test, registered with CTest.
#
# A directory of two layers declares two libraries and tells their files
# apart by name: with FILES a library takes only the files whose names match
# the regular expression, with EXCLUDE only the others; sources, tests and
# headers alike, so each layer has its own test binary. The library declared
# with EXCLUDE is the lower layer: the configure fails when one of its files
# includes a header of the directory whose name matches the expression.
#
# Project targets may be declared in any order; each one named here must
# exist once all directories are added (vorn_check_dependencies).
function(vorn_library)
  cmake_parse_arguments(ARG "" "NAME;FILES;EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat "${rel}")
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    set(name vorn_${flat})
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(mine "")
  foreach(f IN LISTS files)
    get_filename_component(base ${f} NAME)
    if(ARG_FILES AND NOT base MATCHES "${ARG_FILES}")
      continue()
    endif()
    if(ARG_EXCLUDE AND base MATCHES "${ARG_EXCLUDE}")
      continue()
    endif()
    list(APPEND mine ${f})
  endforeach()
  if(ARG_EXCLUDE)
    vorn_check_lower_layer("${rel}" "${ARG_EXCLUDE}" ${mine})
  endif()
  set(srcs ${mine})
  list(FILTER srcs INCLUDE REGEX "\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|main)\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vorn_production_code(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set(tests ${mine})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
  set(VORN_LAST_TARGET ${name} PARENT_SCOPE)
endfunction()

# vorn_production_code(target): marks a library or program as production code.
# The target vorn_production builds it, and with VORN_UNUSED_CHECK its sources
# fail to compile on an unused member function or private field (headers are
# checked through the production sources that include them).
function(vorn_production_code target)
  add_dependencies(vorn_production ${target})
  if(VORN_UNUSED_CHECK)
    target_compile_options(${target} PRIVATE -Werror=unused-member-function -Werror=unneeded-member-function
                                             -Werror=unused-private-field)
  endif()
endfunction()

# Fails the configure when one of the files includes a header of directory
# `rel` whose name matches `upper`: the lower layer of a directory builds
# without its upper layer.
function(vorn_check_lower_layer rel upper)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${rel}/[^/\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"${rel}/([^\"]+)\".*" "\\1" header "${line}")
      if(header MATCHES "${upper}")
        file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${f})
        message(FATAL_ERROR "${shown} includes ${rel}/${header}, a header of the layer above it")
      endif()
    endforeach()
  endforeach()
endfunction()

# Fails the configure when a target links a project target (vorn_...) that
# no directory declares: a misspelt or removed dependency is reported by the
# CMakeLists.txt that names it, not taken for a system library at link time.
# Called once by the root CMakeLists.txt after every directory is added.
function(vorn_check_dependencies)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(unknown "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(links ${t} LINK_LIBRARIES)
      endif()
      foreach(d IN LISTS links)
        if(d MATCHES "^vorn_" AND NOT TARGET ${d})
          file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${dir}/CMakeLists.txt)
          list(APPEND unknown "  ${shown}: ${t} depends on ${d}, which is no target\n")
        endif()
      endforeach()
    endforeach()
  endwhile()
  if(unknown)
    string(JOIN "" text ${unknown})
    message(FATAL_ERROR "unknown dependencies:\n${text}")
  endif()
endfunction()

# vorn_bench(name SOURCES files... DEPS targets...): one Google Benchmark binary.
function(vorn_bench name)
  if(NOT VORN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# vorn_proto_library(NAME name PROTOS files... [DEPS targets...]): a library of
# the C++ code that protoc generates at build time from the given schemas.
# protoc sees only the repository root as its import path, so each schema
# registers under its path from the root (tsdb/internal/field_set.proto) and
# two schemas of the same base name never collide in the runtime's registry;
# the generated headers are included the same way
# ("tsdb/internal/field_set.pb.h").
function(vorn_proto_library)
  cmake_parse_arguments(ARG "" "NAME" "PROTOS;DEPS" ${ARGN})
  set(protos "")
  foreach(p IN LISTS ARG_PROTOS)
    get_filename_component(abs ${p} ABSOLUTE)
    list(APPEND protos ${abs})
  endforeach()
  add_library(${ARG_NAME} STATIC)
  # protobuf_generate puts the calling directory first on protoc's import
  # path, which would register each schema under its bare file name; seen
  # from the root, the first match is the root itself.
  set(CMAKE_CURRENT_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  protobuf_generate(TARGET ${ARG_NAME} LANGUAGE cpp PROTOS ${protos}
                    IMPORT_DIRS ${CMAKE_SOURCE_DIR} PROTOC_OUT_DIR ${CMAKE_BINARY_DIR})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()
