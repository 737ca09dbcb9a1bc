# The API's own pieces: message templates, request checks, the QR image and the self-test.
# Sources are named from this file's folder so that it works from whichever list includes it.
set(_api_dir ${CMAKE_CURRENT_LIST_DIR})
parlevo_module(httpapi_core
  SOURCES ${_api_dir}/templates.cpp ${_api_dir}/spintax.cpp ${_api_dir}/validate.cpp ${_api_dir}/qr.cpp ${_api_dir}/diagnostics.cpp
  DEPS parlevo_base PkgConfig::RE2 OpenSSL::Crypto PkgConfig::QRENCODE PkgConfig::PNG parlevo_httplib
  TESTS ${_api_dir}/templates_test.cpp ${_api_dir}/validate_test.cpp ${_api_dir}/qr_test.cpp ${_api_dir}/diagnostics_test.cpp)
# The internet self-test dials this address unless PARLEVO_INTERNET_PROBE says otherwise.
target_compile_definitions(parlevo_httpapi_core PRIVATE PARLEVO_INTERNET_PROBE_DEFAULT="${PARLEVO_INTERNET_PROBE_DEFAULT}")
