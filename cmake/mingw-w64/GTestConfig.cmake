# GoogleTest for the cross build: the targets that cmake/QelGTestFromSource.cmake
# compiles inside the build from QEL_GTEST_SOURCE_DIR (the toolchain points it at
# the sources of Debian's googletest package).
if(TARGET GTest::gtest AND TARGET GTest::gmock AND TARGET GTest::gtest_main)
  set(GTest_FOUND TRUE)
else()
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE
      "GoogleTest is built from source in a cross build: set QEL_GTEST_SOURCE_DIR (Debian package googletest)")
endif()
