// The records of single folders: one sync record per working tree, kept
// beside the "sync" record in the settings file.
#pragma once

#include <qel/settings_store.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel {

/// Where a sync cycle records its outcome and whose backoff a caller reads:
/// the one "sync" record (an application that syncs one folder) or the
/// folder's own record under "folders" (one data directory for many folders).
enum class RecordChoice { Sync, Folder };

/// The key of the record of the working tree at `dir`: its absolute path with
/// links resolved as far as it exists, without "." or ".." or a trailing
/// separator, in UTF-8; on Windows with the letters A-Z folded to lower case.
[[nodiscard]] std::string folder_key(const std::filesystem::path& dir);

/// The folder's own record; the default record when the settings file, the
/// "folders" object or the record is missing, unreadable or rejected (a
/// rejected record stands for itself alone). Never writes anything.
[[nodiscard]] SyncSettings load_folder_record(const std::filesystem::path& dir);

/// The record that `choice` names for the tree at `dir`: load_sync_settings()
/// for Sync, load_folder_record(dir) for Folder.
[[nodiscard]] SyncSettings load_chosen_record(RecordChoice choice,
                                              const std::filesystem::path& dir);

/// Replaces the folder's own record under the settings lock, keeping every
/// other key and record of the file; backs the file up first when the
/// folder's previous record was rejected. Returns the save's I/O error.
[[nodiscard]] std::expected<void, std::error_code> save_folder_record(
    const std::filesystem::path& dir, const SyncSettings& record);

/// One entry under "folders": its key and its record, nullopt when the
/// reading rejected it.
struct FolderRecord {
  std::string key;
  std::optional<SyncSettings> record;
  bool operator==(const FolderRecord&) const = default;
};

/// Every folder's record in the file's order; empty when the file cannot be
/// read or holds no "folders" object. Never writes anything.
[[nodiscard]] std::vector<FolderRecord> list_folder_records();

/// `url` without the credentials it carries: the user and password before
/// "@" in a URL with a scheme (an ssh URL keeps a user without password, who
/// is no secret). Other forms come back unchanged.
[[nodiscard]] std::string without_credentials(std::string_view url);

}  // namespace qel
