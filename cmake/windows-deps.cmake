# Outside libraries for the Windows build: static archives in PARLEVO_WIN_DEPS, built from Debian's
# source packages by scripts/windows-deps.sh. The targets carry the names the Linux build uses.
if(NOT PARLEVO_WIN_DEPS)
  message(FATAL_ERROR "PARLEVO_WIN_DEPS must name the prefix that scripts/windows-deps.sh filled")
endif()
find_package(Threads REQUIRED)
set(_deps_inc ${PARLEVO_WIN_DEPS}/include)
set(_deps_lib ${PARLEVO_WIN_DEPS}/lib)

function(parlevo_win_lib target)
  cmake_parse_arguments(L "" "" "LIBS;DEPS;DEFS" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(files)
  foreach(l IN LISTS L_LIBS)
    list(APPEND files ${_deps_lib}/lib${l}.a)
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_deps_inc}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_deps_inc}
    INTERFACE_LINK_LIBRARIES "${files};${L_DEPS}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFS}")
endfunction()

parlevo_win_lib(nlohmann_json::nlohmann_json)
parlevo_win_lib(ZLIB::ZLIB LIBS z)
parlevo_win_lib(OpenSSL::Crypto LIBS crypto DEPS ws2_32 crypt32 bcrypt advapi32 user32)
parlevo_win_lib(OpenSSL::SSL LIBS ssl DEPS OpenSSL::Crypto)
parlevo_win_lib(PkgConfig::SQLITE3 LIBS sqlite3)
parlevo_win_lib(PkgConfig::RE2 LIBS re2)
parlevo_win_lib(PkgConfig::QRENCODE LIBS qrencode)
parlevo_win_lib(PkgConfig::PNG LIBS png16 DEPS ZLIB::ZLIB)
parlevo_win_lib(pugixml::pugixml LIBS pugixml)
parlevo_win_lib(parlevo_hpdf LIBS hpdf DEPS PkgConfig::PNG ZLIB::ZLIB)
# The same library as Linux's, compiled once in the prefix with TLS and zlib (no brotli there).
parlevo_win_lib(parlevo_httplib LIBS cpp-httplib DEPS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32
  DEFS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT")
if(BUILD_TESTING)
  parlevo_win_lib(GTest::gtest LIBS gtest DEPS Threads::Threads)
  parlevo_win_lib(GTest::gmock LIBS gmock DEPS GTest::gtest)
  parlevo_win_lib(GTest::gtest_main LIBS gtest_main DEPS GTest::gtest)
endif()
