// A git wrapper for the check's tests: the fake git of tests/ standing in for
// git, breaking the steps it is told to and handing the rest to the real git.
// Needs the compile definition QEL_FAKE_GIT_DIR (CMake: qel_use_fake_git).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "support/scratch_env.h"
#include "test_support.h"

namespace qel::check::testing_support {

/// One control of the fake git (tests/fake_git.cpp), named without its
/// "FAKE_GIT_" prefix: {"FETCH_EXIT", "128"}.
struct FakeControl {
  std::string name;
  std::string value;
};

/// Until it ends, a git wrapper stands first on PATH, or is the only git
/// there: the fake git, copied into `dir`, does what `controls` say and hands
/// every call that they do not end to `real_git`, with the PATH of before.
class GitWrapper {
 public:
  GitWrapper(const std::filesystem::path& dir, const std::filesystem::path& real_git,
             const std::vector<FakeControl>& controls, bool only = false) {
    // The fake git is a program of the tests' own (qel_use_fake_git).
    const std::filesystem::path fake = std::filesystem::path(QEL_FAKE_GIT_DIR) / kFakeName;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(fake, dir / kFakeName,
                               std::filesystem::copy_options::overwrite_existing);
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
#if defined(_WIN32)
  static constexpr const char* kFakeName = "git.exe";
#else
  static constexpr const char* kFakeName = "git";
#endif  // defined(_WIN32)

  void set(std::string name, std::string value) {
    env_.push_back(std::make_unique<test_support::EnvGuard>(std::move(name), std::move(value)));
  }

  std::vector<std::unique_ptr<test_support::EnvGuard>> env_;
};

}  // namespace qel::check::testing_support
