# Every external library the project builds against, gathered into one
# interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost REQUIRED COMPONENTS program_options)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

find_library(ACE_LIBRARY ACE REQUIRED)
find_library(YAJL_LIBRARY yajl REQUIRED)
find_library(LZO2_LIBRARY lzo2 REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian ships httplib split: the header declares, the library defines.
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)

add_library(cloudos_deps INTERFACE)
target_link_libraries(cloudos_deps INTERFACE
  ${ACE_LIBRARY} ${YAJL_LIBRARY} ${LZO2_LIBRARY} PkgConfig::ZSTD
  nlohmann_json::nlohmann_json Boost::boost Boost::program_options
  CURL::libcurl OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3
  ${HTTPLIB_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(cloudos_deps INTERFACE ${HTTPLIB_INCLUDE_DIR})
# httplib's classes change layout with TLS support: every file that includes
# httplib.h must see the same definition, so it is set once here.
target_compile_definitions(cloudos_deps INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
