# Outside libraries of the Windows cross-build, from the prefix scripts/windows-deps.sh fills
# (PARLEVO_WIN_DEPS, default the machine's cache that scripts/windows-deps-dir.sh names). All static, so the programs need no DLLs beside
# them. The targets carry the Linux build's names, so the CMakeLists that use them stay as they are.
# Each target names what it needs after itself, which gives static linking its order.
if(NOT PARLEVO_WIN_DEPS)
  execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/windows-deps-dir.sh"
                  OUTPUT_VARIABLE PARLEVO_WIN_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT EXISTS "${PARLEVO_WIN_DEPS}/parlevo-deps.stamp")
  message(FATAL_ERROR "No Windows libraries in ${PARLEVO_WIN_DEPS}: run scripts/windows-deps.sh first")
endif()
set(_win "${PARLEVO_WIN_DEPS}")

find_package(Threads REQUIRED)

function(_parlevo_win_static target file)
  if(TARGET ${target})
    return()
  endif()
  if(NOT EXISTS "${_win}/lib/${file}")
    message(FATAL_ERROR "${_win}/lib/${file} is missing: run scripts/windows-deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_win}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${_win}/include"
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

_parlevo_win_static(ZLIB::ZLIB libz.a)
_parlevo_win_static(OpenSSL::Crypto libcrypto.a ws2_32 gdi32 crypt32 advapi32 user32 Threads::Threads)
_parlevo_win_static(OpenSSL::SSL libssl.a OpenSSL::Crypto)
_parlevo_win_static(PkgConfig::SQLITE3 libsqlite3.a Threads::Threads)
_parlevo_win_static(PkgConfig::RE2 libre2.a Threads::Threads)
_parlevo_win_static(PkgConfig::QRENCODE libqrencode.a)
_parlevo_win_static(PkgConfig::PNG libpng16.a ZLIB::ZLIB)
_parlevo_win_static(pugixml::pugixml libpugixml.a)
_parlevo_win_static(GTest::gtest libgtest.a Threads::Threads)
# Built with Win32 threading, which is what the headers pick on Windows; said aloud as GTest's own
# package does, so no test is compiled with the other choice.
set_property(TARGET GTest::gtest APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS GTEST_HAS_PTHREAD=0)
_parlevo_win_static(GTest::gtest_main libgtest_main.a GTest::gtest)
_parlevo_win_static(GTest::gmock libgmock.a GTest::gtest)
_parlevo_win_static(GTest::gmock_main libgmock_main.a GTest::gmock)
_parlevo_win_static(parlevo_win_hpdf_lib libhpdf.a PkgConfig::PNG ZLIB::ZLIB)
_parlevo_win_static(parlevo_win_harfbuzz_lib libharfbuzz.a)
_parlevo_win_static(parlevo_win_harfbuzz_subset_lib libharfbuzz-subset.a parlevo_win_harfbuzz_lib)
_parlevo_win_static(parlevo_win_httplib_lib libcpp-httplib.a OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  ws2_32 crypt32 Threads::Threads)

if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_win}/include")
endif()

# The library was compiled with TLS and zlib and without brotli; the header must see the same switches.
if(NOT TARGET parlevo_httplib)
  add_library(parlevo_httplib INTERFACE)
  target_compile_definitions(parlevo_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
  target_link_libraries(parlevo_httplib INTERFACE parlevo_win_httplib_lib)
endif()
if(NOT TARGET parlevo_hpdf)
  add_library(parlevo_hpdf INTERFACE)
  target_link_libraries(parlevo_hpdf INTERFACE parlevo_win_hpdf_lib)
endif()
# The headers are included by their own names (hb.h), as the Linux build's pkg-config file has it.
if(NOT TARGET parlevo_harfbuzz)
  add_library(parlevo_harfbuzz INTERFACE)
  target_include_directories(parlevo_harfbuzz INTERFACE "${_win}/include/harfbuzz")
  target_link_libraries(parlevo_harfbuzz INTERFACE parlevo_win_harfbuzz_subset_lib)
endif()
