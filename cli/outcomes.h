// The values that the commands of `qel` compute; render.h turns each into
// the human lines and into JSON, so that the two never disagree.
#pragma once

#include <qel/settings_store.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "exit_codes.h"

namespace qel::cli {

/// One sync as `sync` and `watch` run it.
struct CycleOutcome {
  Result result = Result::Ok;
  std::string branch;  // empty when it could not be found
  std::optional<SyncReport> report;
  std::optional<SyncFailure> failure;
  SyncSettings record;  // as it stands after the cycle
  bool due = true;      // whether the next sync may run now
  std::chrono::milliseconds elapsed{0};
  bool tree_changed = false;  // the watcher saw a change while the cycle ran
};

/// One pull: Ok, Failed, Refused or Busy.
struct PullOutcome {
  Result result = Result::Ok;
  std::string branch;  // empty when it could not be found
  std::optional<SyncFailure> failure;
  // The stash entry that holds the local changes the pull could not put back.
  std::optional<std::string> kept_stash;
  SyncSettings record;
  bool due = true;
  std::chrono::milliseconds elapsed{0};
};

/// The tree's state, or why it could not be read, and the sync record.
struct StatusOutcome {
  std::expected<TreeStatus, SyncFailure> status;
  std::string requested_branch;  // --branch as given
  SyncSettings record;
  bool due = true;
};

/// One clone: Ok, Failed, Refused or Cancelled.
struct CloneOutcome {
  Result result = Result::Ok;
  std::string branch, dir;  // as given
  std::optional<SyncFailure> failure;
};

}  // namespace qel::cli
