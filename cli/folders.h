// The user's listed folders as `list`, `status` and `sync --all` see them:
// each with whether it is there, and the printers of the list.
#pragma once

#include <qel/folder_list.h>
#include <qel/settings_store.h>
#include <qel/tree_status.h>

#include <expected>
#include <vector>

#include "outcomes.h"

namespace qel::cli {

/// One listed folder and whether its directory is there now.
struct FolderEntry {
  ListedFolder folder;
  bool missing = false;
};

/// The listed folders, each checked for its directory.
[[nodiscard]] std::vector<FolderEntry> folder_entries();

/// One listed folder's state for `status` with no DIR: nothing read for a
/// missing folder.
struct FolderStatus {
  FolderEntry entry;
  std::expected<TreeStatus, SyncFailure> status;
  SyncSettings record;
  bool due = true;
};

/// With `json`, {"folders": [{"path", "branch", "missing"}]}; else one line per
/// folder: its path, its branch ("HEAD's" when none was given) and "missing".
void print_list(const std::vector<FolderEntry>& entries, bool json);

/// With `json`, {"folders": [{"path", "missing", "status", "error", "record",
/// "due"}]}; else one line per folder: branch, ahead/behind, changed files,
/// last failure and next try, or "missing", or why it could not be read.
void print_folder_statuses(const std::vector<FolderStatus>& statuses, bool json);

}  // namespace qel::cli
