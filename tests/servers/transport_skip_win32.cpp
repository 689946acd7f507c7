// The transport tests on Windows: their servers (lighttpd, sshd, git daemon)
// are Linux programs started by the Linux stages, so the run says so here.
#if !defined(_WIN32)
#error "transport_skip_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include <gtest/gtest.h>

TEST(TransportTest, RunsOnLinuxOnly) {
  GTEST_SKIP() << "the transport tests start lighttpd, sshd and git daemon, which the "
                  "Linux stages (dev, asan, tsan) run; under wine they are not started";
}
