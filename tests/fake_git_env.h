// Test scaffolding around the fake git: environment overrides and scratch folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::testing_support {

/// Sets an environment variable (or removes it) and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
#if defined(_WIN32)
    (void)_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif  // defined(_WIN32)
  }
  std::string name_;
  std::optional<std::string> old_;
};

/// A fresh, empty directory, removed with its content at the end of its scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("qel-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A fixture that makes the fake git the only program on PATH and clears
/// every control it reads; `fake("EXIT", "1")` sets FAKE_GIT_EXIT for the test.
/// Needs the compile definition QEL_FAKE_GIT_DIR (CMake: qel_use_fake_git).
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LOG", "STDOUT", "STDOUT_HEX", "STDOUT_FILE", "STDERR", "STDERR_HEX",
                             "STDERR_FILE", "MODE", "FLOOD_MIB", "HOLD_MS", "PID_FILE", "SLEEP_MS", "EXIT"}) {
      env_.push_back(std::make_unique<ScopedEnv>(std::string("FAKE_GIT_") + name, std::nullopt));
    }
    set("PATH", QEL_FAKE_GIT_DIR);
  }

  void set(std::string name, std::string value) {
    env_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  }
  void fake(const std::string& control, std::string value) { set("FAKE_GIT_" + control, std::move(value)); }

  ScratchDir scratch_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace qel::testing_support
