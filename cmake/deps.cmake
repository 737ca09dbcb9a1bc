# Outside libraries, all from Debian's packages (scripts/setup.sh installs them).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 IMPORTED_TARGET re2)
pkg_check_modules(QRENCODE IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG IMPORTED_TARGET libpng)

# Debian ships cpp-httplib compiled with TLS, zlib and brotli; the header must see the same switches.
if(NOT TARGET parlevo_httplib)
  add_library(parlevo_httplib INTERFACE)
  target_compile_definitions(parlevo_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
  find_library(HTTPLIB_LIB cpp-httplib REQUIRED)
  target_link_libraries(parlevo_httplib INTERFACE ${HTTPLIB_LIB} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
# Tally replies (XML) and the statement PDF with its Unicode font.
find_package(pugixml REQUIRED)
# Debian's libhpdf-dev ships no pkg-config file.
if(NOT TARGET parlevo_hpdf)
  find_library(HPDF_LIB hpdf REQUIRED)
  add_library(parlevo_hpdf INTERFACE)
  target_link_libraries(parlevo_hpdf INTERFACE ${HPDF_LIB})
endif()
