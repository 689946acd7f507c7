/*
 * Checks which of the user's listed folders exist and prints them, or their sync state, as text
 * lines or as one JSON object. folder_entries takes the saved list and marks each folder whose
 * directory is not there. The printers only format what they are given: a folder's tree status and
 * record are read by the caller, who passes them in. In both forms a missing folder keeps its
 * place in the output instead of being dropped.
 */
#include "folders.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

[[nodiscard]] Json branch_json(const ListedFolder& folder) {
  return folder.branch ? Json(*folder.branch) : Json(nullptr);
}

[[nodiscard]] std::string branch_text(const ListedFolder& folder) {
  return folder.branch.value_or("(HEAD's branch)");
}

// Gives for example "/w: main, 1 ahead, 0 behind, 5 changed, last failure: none, next sync: due
// now". The order of the checks matters: `missing` comes before `status`, which says nothing about
// a missing folder, and the status is dereferenced only once it is known to hold a value.
[[nodiscard]] std::string status_line(const FolderStatus& folder) {
  const std::string& path = folder.entry.folder.path;
  if (folder.entry.missing) return path + ": missing";
  if (!folder.status) return path + ": " + one_line(folder.status.error().message);
  const TreeStatus& status = *folder.status;
  std::string line = path + ": " + status.branch.value_or("(detached HEAD)");
  // Both counts are needed; if either is absent, the line says the branch is not fetched yet.
  if (status.ahead && status.behind) {
    line += ", " + std::to_string(*status.ahead) + " ahead, " + std::to_string(*status.behind) +
            " behind";
  } else {
    line += ", not fetched yet";
  }
  // Untracked files count as changed here: 2 changed and 3 untracked give "5 changed". The JSON
  // keeps the two apart.
  line += ", " + std::to_string(status.changed_files + status.untracked_files) + " changed";
  const SyncSettings& record = folder.record;
  // one_line is applied to the reason because each folder gets a single line of output; a reason
  // without a time shows "?".
  line += ", last failure: " + (record.last_failure_reason
                                    ? one_line(*record.last_failure_reason) + " (" +
                                          record.last_failure_ts.value_or("?") + ")"
                                    : std::string("none"));
  const std::string retry = retry_text(record, folder.due);
  line += ", next sync: " + (retry.empty() ? std::string("due now") : retry);
  return line;
}

}  // namespace

std::vector<FolderEntry> folder_entries() {
  std::vector<FolderEntry> entries;
  for (auto& folder : listed_folders()) {
    std::error_code ec;
    // Tested before the next statement moves `folder` away. A path that cannot be examined counts
    // as missing instead of throwing.
    const bool there = std::filesystem::is_directory(platform::path_from_utf8(folder.path), ec);
    entries.push_back(FolderEntry{.folder = std::move(folder), .missing = !there});
  }
  return entries;
}

void print_list(const std::vector<FolderEntry>& entries, bool json) {
  if (json) {
    Json folders = Json::array();
    for (const auto& entry : entries) {
      Json item = Json::object();
      item["path"] = entry.folder.path;
      item["branch"] = branch_json(entry.folder);
      item["missing"] = entry.missing;
      folders.push_back(std::move(item));
    }
    Json out = Json::object();
    out["folders"] = std::move(folders);
    print_json(out);
    return;
  }
  for (const auto& entry : entries) {
    put_line(stdout, entry.folder.path + "  " + branch_text(entry.folder) +
                         (entry.missing ? "  missing" : ""));
  }
}

void print_folder_statuses(const std::vector<FolderStatus>& statuses, bool json) {
  if (!json) {
    for (const auto& folder : statuses) put_line(stdout, status_line(folder));
    return;
  }
  Json folders = Json::array();
  for (const auto& folder : statuses) {
    Json item = Json::object();
    item["path"] = folder.entry.folder.path;
    item["missing"] = folder.entry.missing;
    // Both keys start as null so that each item has them. A folder that was read fills "status",
    // one that could not be read fills "error", and a missing one leaves both null.
    item["status"] = nullptr;
    item["error"] = nullptr;
    if (!folder.entry.missing) {
      if (folder.status) {
        const TreeStatus& tree = *folder.status;
        Json status = Json::object();
        status["branch"] = tree.branch ? Json(*tree.branch) : Json(nullptr);
        status["ahead"] = tree.ahead ? Json(*tree.ahead) : Json(nullptr);
        status["behind"] = tree.behind ? Json(*tree.behind) : Json(nullptr);
        status["changed_files"] = tree.changed_files;
        status["untracked_files"] = tree.untracked_files;
        item["status"] = std::move(status);
      } else {
        item["error"] = failure_json(folder.status.error());
      }
    }
    // Written for missing folders too, with whatever values the caller left in the record and in
    // `due`.
    item["record"] = record_json(folder.record);
    item["due"] = folder.due;
    folders.push_back(std::move(item));
  }
  Json out = Json::object();
  out["folders"] = std::move(folders);
  print_json(out);
}

}  // namespace qel::cli
