// Test scaffolding around the fake git: a fixture that makes it the only git on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_env.h"

namespace qel::testing_support {

using test_support::EnvGuard;
using test_support::ScratchDir;

/// A fixture that makes the fake git the only program on PATH and clears
/// every control it reads; `fake("EXIT", "1")` sets FAKE_GIT_EXIT for the test.
/// Needs the compile definition QEL_FAKE_GIT_DIR (CMake: qel_use_fake_git).
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"LOG",         "STDOUT",      "STDOUT_HEX",  "STDOUT_FILE", "STDERR",      "STDERR_HEX",
          "STDERR_FILE", "MODE",        "FLOOD_MIB",   "HOLD_MS",     "PID_FILE",    "SLEEP_MS",
          "EXIT",        "IGNORE_TERM", "REAL",        "REAL_PATH",   "REAL_CONFIG", "VANISH",
          "MATCH",       "ENV_LOG",     "ENV_LOG_NAME"}) {
      env_.push_back(std::make_unique<EnvGuard>(std::string("FAKE_GIT_") + name, std::nullopt));
    }
    // A full path: on Windows the build directory's "/work/..." is rooted on
    // no drive, and the lookup skips PATH entries that are not full paths.
    set("PATH", platform::path_to_utf8(
                    std::filesystem::absolute(platform::path_from_utf8(QEL_FAKE_GIT_DIR))));
  }
  // Newest first: a variable set twice gets its first saved value back.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }

  void set(std::string name, std::string value) {
    env_.push_back(std::make_unique<EnvGuard>(std::move(name), std::move(value)));
  }
  void fake(const std::string& control, std::string value) {
    set("FAKE_GIT_" + control, std::move(value));
  }

  ScratchDir scratch_;

 private:
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

}  // namespace qel::testing_support
