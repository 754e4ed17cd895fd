# Third-party libraries, found once for the whole project.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(Snappy CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(RapidJSON CONFIG QUIET)
if(VORN_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
find_package(roaring CONFIG REQUIRED)

pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
find_library(CCTZ_LIBRARY cctz REQUIRED)
add_library(vorn_cctz INTERFACE)
target_include_directories(vorn_cctz INTERFACE ${CCTZ_INCLUDE_DIR})
target_link_libraries(vorn_cctz INTERFACE ${CCTZ_LIBRARY})

find_path(RAPIDJSON_HEADER_DIR rapidjson/document.h REQUIRED)
add_library(vorn_rapidjson INTERFACE)
target_include_directories(vorn_rapidjson INTERFACE ${RAPIDJSON_HEADER_DIR})

include(GoogleTest)

# TOML documents, header-only (the library's own exceptions are caught where
# it is called).
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(vorn_tomlplusplus INTERFACE)
target_include_directories(vorn_tomlplusplus INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
target_compile_definitions(vorn_tomlplusplus INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=1)
