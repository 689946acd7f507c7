// The settings file's load and save against a path already resolved, for
// callers that must use one path for a whole load-change-save.
#pragma once

#include <qel/settings_store.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace qel {

/// The most of a settings file that is read: far above any real record with
/// other keys. A larger file loads as the default record and is not replaced.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{4} << 20;

/// How old a save's temporary file must be before a sweep takes it for the
/// leftover of a killed save: far longer than any live save takes.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

/// The top-level key of the folders' records.
inline constexpr std::string_view kFoldersKey = "folders";

/// Which record of the settings file a load or save reads and writes: the
/// "sync" record when `folder` is empty, else the record under "folders"
/// keyed by `folder` (a folder key, see folder_key()).
struct RecordSlot {
  std::string folder;
};

/// The record of `slot` in the settings file at `file`, read as
/// load_sync_settings() reads "sync": the default record when the file, the
/// "folders" object or the record is missing, unreadable or rejected.
[[nodiscard]] SyncSettings load_record_from(const std::filesystem::path& file,
                                            const RecordSlot& slot);

/// Merges `settings` into the file at `file` as the record of `slot`, as
/// save_sync_settings() does for "sync": every other key and every other
/// folder's record stays as it is. The bytes are backed up first when they
/// are no JSON object, when the record's previous value was rejected, or
/// when "folders" is no object (it is then replaced by one).
[[nodiscard]] std::expected<void, std::error_code> save_record_to(const std::filesystem::path& file,
                                                                  const RecordSlot& slot,
                                                                  const SyncSettings& settings);

/// The settings file at `file` parsed; nullopt when it cannot be read or
/// holds no JSON object.
[[nodiscard]] std::optional<json::Value> read_settings_document(const std::filesystem::path& file);

/// Rewrites the settings file at `file` crash-safely with `change` applied to
/// its document (an empty object when the file is missing or holds no JSON
/// object). The bytes are backed up first when they hold no JSON object or
/// when `keeps_all(document)` says the change replaces a rejected value. A
/// file that is there but cannot be read is left alone and its error returned.
[[nodiscard]] std::expected<void, std::error_code> rewrite_settings(
    const std::filesystem::path& file, const std::function<bool(const json::Value&)>& keeps_all,
    const std::function<void(json::Value&)>& change);

/// Every key under "folders" in the file's order with its record, nullopt
/// for one that the reading rejects; empty when the file cannot be read.
[[nodiscard]] std::vector<std::pair<std::string, std::optional<SyncSettings>>> folder_records_from(
    const std::filesystem::path& file);

/// load_sync_settings() on the settings file at `file`.
[[nodiscard]] SyncSettings load_sync_settings_from(const std::filesystem::path& file);

/// save_sync_settings() on the settings file at `file`; creates its directory
/// when missing.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings_to(
    const std::filesystem::path& file, const SyncSettings& settings);

/// Removes what killed saves of `file` left beside it: the regular files named
/// like the file or its backup followed by ".tmp-" and anything, last written
/// at least `min_age` before `now`. Nothing else is touched; failures are
/// ignored. Run under the settings lock, so that no live cycle owns them.
void remove_stale_temporaries(const std::filesystem::path& file,
                              std::filesystem::file_time_type now,
                              std::chrono::seconds min_age = kStaleTemporaryAge);

}  // namespace qel
