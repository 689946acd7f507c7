# Helpers for the project's GoogleTest executables.
include(GoogleTest)

# qel_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# Builds one test executable and registers each of its tests with CTest.
function(qel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qel_engine qel_warnings GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE QEL_SHARED_DIR="${QEL_SHARED_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
