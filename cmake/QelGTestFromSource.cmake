# Builds GoogleTest from its sources inside this build when QEL_GTEST_SOURCE_DIR
# names them. The system's prebuilt libgtest is compiled against libstdc++, so a
# clang build with libc++ (the tidy preset) needs one of its own.
set(QEL_GTEST_SOURCE_DIR "" CACHE PATH
    "GoogleTest sources to build in-tree instead of the system library (empty: use the system's)")

if(QEL_GTEST_SOURCE_DIR AND NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Third-party code: no clang-tidy and none of the project's warnings.
  set(CMAKE_CXX_CLANG_TIDY "")
  add_subdirectory(${QEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
  unset(CMAKE_CXX_CLANG_TIDY)
endif()
