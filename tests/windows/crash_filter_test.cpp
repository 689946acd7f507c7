// Proves that a crash fails a Windows test run: CTest expects the crashing case
// to fail (wine alone would report its status as 0) and the other to pass.
#include <gtest/gtest.h>

namespace {

TEST(CrashFilter, Crashes) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashFilter, Passes) { SUCCEED(); }

}  // namespace
