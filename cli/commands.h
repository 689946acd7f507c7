// The commands of `qel`: each takes its parsed options and returns the exit code.
#pragma once

#include <string>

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
  double timeout_secs = 300;
  double lock_wait_secs = 5;
};

struct SyncArgs {
  TreeArgs tree;
  CycleArgs cycle;
  bool force = false;
};

struct PullArgs {
  TreeArgs tree;
  double lock_wait_secs = 5;
};

struct WatchArgs {
  TreeArgs tree;
  CycleArgs cycle;
  double interval_secs = 300;
  double debounce_secs = 5;
};

struct CloneArgs {
  std::string url, dir;
  std::string branch = "main";
  double timeout_secs = 300;
  bool json = false;
};

[[nodiscard]] int sync_command(const SyncArgs& args);
[[nodiscard]] int pull_command(const PullArgs& args);
[[nodiscard]] int status_command(const TreeArgs& args);
[[nodiscard]] int clone_command(const CloneArgs& args);
[[nodiscard]] int watch_command(const WatchArgs& args);

}  // namespace qel::cli
