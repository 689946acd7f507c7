// Scratch repositories for the command-line tests: a bare remote with one
// commit on "main", a working clone of it, and a data directory, all removed
// with the scratch directory. git runs with a configuration of its own.
#pragma once

#include <qel/git.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch_env.h"

namespace qel::cli_test {

/// True when a `git` can be started.
[[nodiscard]] bool git_available();

class GitTrees {
 public:
  /// Makes the data directory, and with `repositories` the remote (with one
  /// commit on "main") and the working clone.
  explicit GitTrees(bool repositories = true);

  [[nodiscard]] std::filesystem::path root() const { return scratch_.path(); }
  [[nodiscard]] std::filesystem::path remote() const { return root() / "remote.git"; }
  [[nodiscard]] std::filesystem::path work() const { return root() / "work"; }
  [[nodiscard]] std::filesystem::path home() const { return root() / "home"; }

  /// Runs git with `args` in `dir`; throws when it fails. Returns its output.
  std::string git(const std::filesystem::path& dir, std::vector<std::string> args) const;
  /// Writes a file of the working tree.
  void write(const std::string& name, const std::string& text) const;
  /// Adds one more commit to the remote's "main", as a push from another
  /// clone would, writing `name` as `text`.
  void push_from_elsewhere(const std::string& name, const std::string& text) const;
  /// Feeds `stream` to `git fast-import` in `repo` (with `force`, a branch
  /// may be rewritten); throws when it fails.
  void import(const std::filesystem::path& repo, const std::string& stream,
              bool force = false) const;

 private:
  qel::testing::ScratchDir scratch_;
  std::vector<std::unique_ptr<qel::testing::EnvGuard>> env_;
};

}  // namespace qel::cli_test
