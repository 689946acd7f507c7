# GoogleTest for the cross build: compiled inside the build from the sources of
# Debian's googletest package, with the same targets as the installed package.
set(QEL_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS "${QEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE
      "no GoogleTest sources in ${QEL_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  return()
endif()
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${QEL_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
set(GTest_FOUND TRUE)
