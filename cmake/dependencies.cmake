# Dependencies: DuckDB from .deps/ (scripts/deps fetches it), the rest from
# the system.
set(QUIB_DEPS_DIR ${PROJECT_SOURCE_DIR}/.deps)
set(DUCKDB_INCLUDE_DIR ${QUIB_DEPS_DIR}/duckdb-src/package/src/duckdb/src/include)
set(DUCKDB_LIBRARY ${QUIB_DEPS_DIR}/duckdb-lib/package/libduckdb.so)
if(NOT EXISTS ${DUCKDB_LIBRARY} OR NOT EXISTS ${DUCKDB_INCLUDE_DIR}/duckdb.hpp)
  message(FATAL_ERROR "DuckDB is missing: run scripts/deps first")
endif()
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_LIBRARY}
  IMPORTED_NO_SONAME FALSE)
target_include_directories(duckdb SYSTEM INTERFACE ${DUCKDB_INCLUDE_DIR})
# Binaries find libduckdb.so through their rpath, in the build tree and when run
# from anywhere.
get_filename_component(_duckdb_dir ${DUCKDB_LIBRARY} DIRECTORY)
set(CMAKE_BUILD_RPATH ${_duckdb_dir})
set(CMAKE_INSTALL_RPATH ${_duckdb_dir})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
# libdeflate (Debian libdeflate-dev): whole-buffer inflate of ingest packages.
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY deflate REQUIRED)
add_library(libdeflate INTERFACE)
target_include_directories(libdeflate SYSTEM INTERFACE ${LIBDEFLATE_INCLUDE_DIR})
target_link_libraries(libdeflate INTERFACE ${LIBDEFLATE_LIBRARY})
find_package(GTest REQUIRED)
if(QUIB_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(httplib INTERFACE)
target_include_directories(httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
