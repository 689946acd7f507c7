// The per-user data directory and the sync record kept in its "settings.json".
#pragma once

#include <qel/data_dir.h>  // IWYU pragma: export

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

/// The persisted sync record; fields in the file's key order.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url, last_prompted_ts, remind_after_ts, acked_ts;
  std::uint32_t consecutive_failures = 0, recovered_aborts = 0;
  std::optional<std::string> last_failure_ts, last_failure_reason, next_retry_after_ts;
  bool operator==(const SyncSettings&) const = default;
};

/// The state's name in the settings file: "unset", "enabled", "declined",
/// "remind-later" or "failing".
[[nodiscard]] std::string_view to_string(SyncState state) noexcept;

/// The record as a save writes it under "sync": one JSON object with the ten
/// keys in file order, every key present (null for an absent text).
[[nodiscard]] std::string record_json_text(const SyncSettings& record);

/// `data_dir()` joined with "settings.json".
[[nodiscard]] std::filesystem::path settings_path();

/// `settings_file` with ".bak" appended: where a save keeps the bytes of a
/// settings file whose record it would otherwise lose: bytes that are no JSON
/// object, or an object whose "sync" value was rejected.
[[nodiscard]] std::filesystem::path settings_backup_path(
    const std::filesystem::path& settings_file);

/// The record under "sync" of the settings file; the default record when the
/// file is missing, unreadable, larger than a few MiB or malformed. Never
/// writes anything.
[[nodiscard]] SyncSettings load_sync_settings();

/// Merges the record into the settings file under "sync", keeping the other
/// top-level keys, and replaces the file crash-safely. Bytes that are no JSON
/// object, or whose "sync" value was rejected, are copied to a fresh owner-only
/// `settings_backup_path` first; a file that is there but cannot be read (or
/// is larger than a few MiB: file_too_large) is left alone and its read error
/// returned. Returns the I/O error on failure (illegal_byte_sequence for a
/// text that is not UTF-8).
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

}  // namespace qel
