// A hermetic git and data directory for the tests that run the engine on
// scratch repositories.
#pragma once

#include <filesystem>

#include "platform/file.h"
#include "support/scratch_env.h"

namespace qel::testing {

/// For as long as it lives, below `root`: git reads no configuration but
/// `root`/gitconfig (which the test writes) and the repositories' own, finds
/// no repository above `root`, and the engine keeps its record in `root`/home.
class GitSandbox {
 public:
  explicit GitSandbox(const std::filesystem::path& root)
      : global_config_("GIT_CONFIG_GLOBAL", platform::path_to_utf8(root / "gitconfig")),
        no_system_config_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", platform::path_to_utf8(root)),
        home_("QEL_HOME", platform::path_to_utf8(root / "home")) {}

 private:
  EnvGuard global_config_, no_system_config_, ceiling_, home_;
};

}  // namespace qel::testing
