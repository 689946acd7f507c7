// The options that several commands of `qel` share: the working tree and the
// bounds of a sync.
#pragma once

#include <qel/conflict.h>

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace qel::cli {

/// What every command on a working tree takes.
struct TreeArgs {
  std::string dir = ".";  // UTF-8
  std::string branch;     // empty: the branch HEAD is on
  bool json = false;
};

/// How long a sync may take and wait; the options of `sync` and `watch`.
struct CycleArgs {
  std::string message;  // empty: the engine's message naming host and time
  double timeout_secs = 1800;
  double lock_wait_secs = 5;
  bool include_temp = false;  // commit editors' temporary and lock files too
  ConflictPolicy conflicts = ConflictPolicy::KeepBoth;
  bool accept_rewrite = false;  // sync alone: keep a rewritten remote's history
};

/// DIR and --branch, and --json when `json`.
void add_tree_options(CLI::App& command, TreeArgs& tree, bool json);
/// --lock-wait SECS: how long to wait for another sync or pull of the tree.
void add_lock_wait(CLI::App& command, double& secs);
/// --message, --timeout, --lock-wait, --include-temp and --conflicts.
void add_cycle_options(CLI::App& command, CycleArgs& cycle);

}  // namespace qel::cli
