# Warnings and sanitizers for our own targets only (third-party headers are SYSTEM).
function(parlevo_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports -Wrestrict falsely on "literal" + std::string&& (GCC bug 105329); every
  # other warning stays an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  get_target_property(_type ${target} TYPE)
  if(WIN32 AND _type STREQUAL "EXECUTABLE")
    parlevo_windows_resources(${target})
  endif()
  if(PARLEVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# parlevo_module(NAME sources... DEPS deps...) makes library parlevo_<name> with include root src/.
function(parlevo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(parlevo_${name} STATIC ${M_SOURCES})
  target_include_directories(parlevo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(parlevo_${name} PUBLIC ${M_DEPS})
  parlevo_target_options(parlevo_${name})
  if(BUILD_TESTING AND M_TESTS)
    add_executable(${name}_test ${M_TESTS})
    target_link_libraries(${name}_test PRIVATE parlevo_${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    parlevo_target_options(${name}_test)
    parlevo_discover_tests(${name}_test)
  endif()
endfunction()

# parlevo_fsync_fault_test(NAME source LIBS libs...): a test program whose fsync calls, its
# libraries' included, go through its own __wrap_fsync, so that it can fail the disk on demand.
# POSIX only: Windows flushes with FlushFileBuffers from a DLL, which no link-time wrap reaches.
function(parlevo_fsync_fault_test name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(WIN32)
    message(STATUS "${name} skipped on Windows: it fails fsync through a link-time wrap")
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${F_LIBS} GTest::gtest GTest::gtest_main)
  target_link_options(${name} PRIVATE -Wl,--wrap=fsync)
  parlevo_target_options(${name})
  parlevo_discover_tests(${name})
endfunction()

# Registers a test program's gtest cases with ctest, labelled with their module (LABEL, else the
# name of the folder that registers them) so that one module's tests can be run with ctest -L.
# Cross-built programs run under an emulator (Wine) that is slow to start: on Windows they are
# listed when ctest runs rather than at every build.
function(parlevo_discover_tests target)
  cmake_parse_arguments(D "" "LABEL" "" ${ARGN})
  if(NOT D_LABEL)
    get_filename_component(D_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(WIN32)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 300 LABELS ${D_LABEL})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${D_LABEL})
  endif()
endfunction()

# Windows programs carry the manifest (UTF-8 code page) and a version resource.
function(parlevo_windows_resources target)
  set(PARLEVO_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/parlevox.manifest)
  set(PARLEVO_RC_DESCRIPTION "Parlevox ${target}")
  string(REPLACE "." "," PARLEVO_VERSION_COMMAS "${PARLEVO_VERSION},0")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-resource.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
