// The user's list of synced folders, kept in the settings file beside the
// folders' records.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qel {

/// One listed folder: its record's key, its path as added (UTF-8, absolute)
/// and the branch it syncs (nullopt: the branch HEAD is on at each sync).
struct ListedFolder {
  std::string key;
  std::string path;
  std::optional<std::string> branch;
  bool operator==(const ListedFolder&) const = default;
};

/// The listed folders in the order they were added; empty when the settings
/// file cannot be read or lists none. Entries of another form are left out.
[[nodiscard]] std::vector<ListedFolder> listed_folders();

/// Adds the folder at `dir` (made absolute) with `branch` to the list, or
/// replaces its entry, under the settings lock; every other key of the file
/// is kept. Returns the listed entry, or the save's I/O error.
[[nodiscard]] std::expected<ListedFolder, std::error_code> add_listed_folder(
    const std::filesystem::path& dir, const std::optional<std::string>& branch);

/// Removes the folder at `dir` from the list; its record stays. Returns
/// whether it was listed, or the save's I/O error.
[[nodiscard]] std::expected<bool, std::error_code> remove_listed_folder(
    const std::filesystem::path& dir);

}  // namespace qel
