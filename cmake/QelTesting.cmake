# Helpers for the project's GoogleTest executables.
include(GoogleTest)

# qel_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# Builds one test executable and registers each of its tests with CTest.
function(qel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qel_test_support qel_warnings GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE QEL_SHARED_DIR="${QEL_SHARED_DIR}")
  qel_use_test_pch(${name})
  if(WIN32)
    qel_windows_test_support(${name})
  endif()
  # A hang (a leaked pipe end, a watchdog that never fires) fails the test
  # instead of stalling the run until ctest's default of 25 minutes.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# qel_windows_test_support(<target>)
# Links the unhandled-exception filter into a Windows test executable, so that a
# crash fails the test under wine too (wine reports such a crash as status 0).
function(qel_windows_test_support target)
  if(NOT TARGET qel_crash_exit)
    add_library(qel_crash_exit OBJECT ${PROJECT_SOURCE_DIR}/tests/support/crash_exit_win32.cpp)
    target_link_libraries(qel_crash_exit PRIVATE qel_warnings)
  endif()
  target_link_libraries(${target} PRIVATE qel_crash_exit)
endfunction()

# qel_use_test_pch(<target>)
# Gives <target> the tests' one precompiled header: GoogleTest, gmock and the
# standard headers most tests use cost about 1.5 s in every test source, and
# REUSE_FROM builds it once instead of once per test executable. Reusing it
# needs the same compiler flags, so its owner links what the tests link; their
# own compile definitions (QEL_FAKE_GIT_DIR, ...) do not matter, as the headers
# in it never look at them.
function(qel_use_test_pch target)
  if(NOT TARGET qel_test_pch)
    set(anchor ${PROJECT_BINARY_DIR}/qel_test_pch.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// Owner of the tests' precompiled header.\n")
    add_library(qel_test_pch OBJECT ${anchor})
    target_link_libraries(qel_test_pch PRIVATE qel_test_support qel_warnings GTest::gmock GTest::gtest_main)
    target_precompile_headers(qel_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h>
      <algorithm> <chrono> <cstdint> <expected> <filesystem> <fstream> <memory>
      <optional> <ostream> <stdexcept> <string> <string_view> <system_error>
      <thread> <utility> <variant> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM qel_test_pch)
endfunction()
