// The fake git (tests/fake_git.cpp), the tests' one way to make git misbehave:
// a fixture that makes it the only git on PATH, and a wrapper that puts a
// copy of it in front of the real git, breaking only the calls it is told to.
// Needs the compile definition QEL_FAKE_GIT_DIR (CMake: qel_use_fake_git).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "support/scratch_env.h"
#include "support/search_path.h"

namespace qel::testing {

/// The separator of the arguments in each line of FAKE_GIT_LOG.
inline constexpr char kFakeGitLogSeparator = '\t';

/// One control of the fake git, named without its "FAKE_GIT_" prefix:
/// {"FETCH_EXIT", "128"}.
struct FakeControl {
  std::string name;
  std::string value;
};

/// Copies the fake git into `dir` (made when missing) unless a copy is there
/// already, and returns its path. Never over a copy: mingw's copy_file fails
/// with "File exists" even when told to overwrite.
inline std::filesystem::path place_fake_git(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // The fake's program name is what the engine's PATH lookup finds as "git".
  const std::string name = program_file("git");
  std::filesystem::path copy = dir / name;
  if (!std::filesystem::exists(copy)) {
    std::filesystem::copy_file(std::filesystem::path(QEL_FAKE_GIT_DIR) / name, copy);
  }
  return copy;
}

/// Until it ends, a copy of the fake git in `dir` stands first on PATH, or is
/// the only git there (`only`): it does what `controls` say and hands every
/// call that they do not end to `real_git`, with the PATH of before. `dir`
/// should lie beside the test program: the temporary directory may be
/// mounted without permission to run programs.
class GitWrapper {
 public:
  GitWrapper(const std::filesystem::path& dir, const std::filesystem::path& real_git,
             const std::vector<FakeControl>& controls, bool only = false) {
    (void)place_fake_git(dir);
    const std::string before = platform::get_env("PATH").value_or("");
    set("FAKE_GIT_REAL", platform::path_to_utf8(real_git));
    set("FAKE_GIT_REAL_PATH", before);
    for (const FakeControl& control : controls) set("FAKE_GIT_" + control.name, control.value);
    set("PATH", platform::path_to_utf8(dir) + (only ? "" : kPathSeparator + before));
  }
  GitWrapper(const GitWrapper&) = delete;
  GitWrapper& operator=(const GitWrapper&) = delete;
  // Newest first: PATH is back before the fake's controls go.
  ~GitWrapper() {
    while (!env_.empty()) env_.pop_back();
  }

 private:
  void set(std::string name, std::string value) {
    env_.push_back(std::make_unique<EnvGuard>(std::move(name), std::move(value)));
  }

  std::vector<std::unique_ptr<EnvGuard>> env_;
};

/// The calls that a FAKE_GIT_LOG file holds, each as its arguments.
[[nodiscard]] inline std::vector<std::vector<std::string>> fake_git_calls(std::string_view log) {
  std::vector<std::vector<std::string>> all;
  while (!log.empty()) {
    const auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view{} : log.substr(end + 1);
    std::vector<std::string> call;
    while (!line.empty()) {
      const auto sep = line.find(kFakeGitLogSeparator);
      call.emplace_back(line.substr(0, sep));
      line = sep == std::string_view::npos ? std::string_view{} : line.substr(sep + 1);
    }
    all.push_back(std::move(call));
  }
  return all;
}

/// A fixture that makes the fake git the only program on PATH and clears
/// every control it reads; `fake("EXIT", "1")` sets FAKE_GIT_EXIT for the test.
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"LOG",         "STDOUT",      "STDOUT_HEX", "STDOUT_FILE", "STDERR",      "STDERR_HEX",
          "STDERR_FILE", "MODE",        "FLOOD_MIB",  "HOLD_MS",     "PID_FILE",    "SLEEP_MS",
          "EXIT",        "IGNORE_TERM", "REAL",       "REAL_PATH",   "REAL_CONFIG", "THEN_SLEEP_MS",
          "VANISH",      "MATCH",       "ENV_LOG",    "ENV_LOG_NAME"}) {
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

}  // namespace qel::testing
