// The fake git as a probe in front of the real git, for tests that break a
// chosen git call on Windows, where a probe cannot be a shell script: copied
// into a directory of the test's own, it hands every call that its controls
// do not end to the real git (FAKE_GIT_REAL in tests/fake_git.cpp).
// Needs the compile definition QEL_FAKE_GIT_DIR (CMake: qel_use_fake_git).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/file.h"

namespace qel::test_support {

/// The first git.exe on PATH, the real git that the probe hands calls to;
/// "git.exe" when there is none (a probe that then cannot start it).
inline std::string real_git_on_path() {
  const std::string path = platform::get_env("PATH").value_or("");
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(';', start), path.size());
    if (end > start) {
      const auto candidate = platform::path_from_utf8(path.substr(start, end - start)) / "git.exe";
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error)) {
        return platform::path_to_utf8(candidate);
      }
    }
    start = end + 1;
  }
  return "git.exe";
}

/// Copies the fake git into `dir` as git.exe and returns its path.
inline std::filesystem::path place_fake_git(const std::filesystem::path& dir) {
  std::filesystem::path probe = dir / "git.exe";
  std::filesystem::copy_file(std::filesystem::path(QEL_FAKE_GIT_DIR) / "git.exe", probe,
                             std::filesystem::copy_options::overwrite_existing);
  return probe;
}

}  // namespace qel::test_support
