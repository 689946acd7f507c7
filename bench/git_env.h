// The git environment that both sides of a benchmark run in.
#pragma once

#include <filesystem>
#include <string>

#include "support/scratch_env.h"

namespace qel::bench {

/// For as long as it lives: none of the user's or the system's git
/// configuration (a HOME of its own, `scratch`/home) and a fixed identity.
class GitBenchEnv {
 public:
  explicit GitBenchEnv(const std::filesystem::path& scratch)
      : home_("HOME", made_dir(scratch / "home")),
        no_system_("GIT_CONFIG_NOSYSTEM", "1"),
        author_name_("GIT_AUTHOR_NAME", "qel-bench"),
        author_mail_("GIT_AUTHOR_EMAIL", "qel-bench@example.invalid"),
        committer_name_("GIT_COMMITTER_NAME", "qel-bench"),
        committer_mail_("GIT_COMMITTER_EMAIL", "qel-bench@example.invalid") {}

 private:
  [[nodiscard]] static std::string made_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir.string();
  }

  qel::testing::EnvGuard home_, no_system_, author_name_, author_mail_, committer_name_,
      committer_mail_;
};

}  // namespace qel::bench
