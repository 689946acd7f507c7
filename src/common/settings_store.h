// The per-user data directory and the sync record kept in its "settings.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/env.h"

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

/// The data directory: `QEL_HOME` when set, valid Unicode and not empty, else
/// the platform location. Created with its ancestors when missing; reads the
/// environment afresh on every call. Throws FatalError when it cannot be made.
[[nodiscard]] std::filesystem::path data_dir();

/// The platform's per-user location for the engine's data, not yet created.
/// Throws FatalError when the platform gives no location.
[[nodiscard]] std::filesystem::path platform_data_dir();

/// Reads one environment variable: its UTF-8 value, or why there is none.
/// `platform::get_env` is the real one; tests pass a fake environment.
using EnvLookup = std::function<std::expected<std::string, platform::EnvError>(std::string_view)>;

/// The Windows location from `env`: LOCALAPPDATA\qel when that is present and
/// not empty, else USERPROFILE\AppData\Local\qel (an empty USERPROFILE counts
/// as present and gives a relative path). Throws FatalError "LOCALAPPDATA or
/// USERPROFILE must be set on Windows" when USERPROFILE is absent too.
[[nodiscard]] std::filesystem::path windows_data_dir(const EnvLookup& env);

/// The location elsewhere: $XDG_DATA_HOME/qel when XDG_DATA_HOME is present
/// and an absolute path, else $HOME/.local/share/qel (an empty HOME counts as
/// present). Throws FatalError "XDG_DATA_HOME or HOME must be set" otherwise.
[[nodiscard]] std::filesystem::path posix_data_dir(const EnvLookup& env);

/// `data_dir()` joined with "settings.json".
[[nodiscard]] std::filesystem::path settings_path();

/// `settings_file` with ".bak" appended: where a save keeps the bytes of a
/// settings file it replaces because they were no JSON object.
[[nodiscard]] std::filesystem::path settings_backup_path(
    const std::filesystem::path& settings_file);

/// The record under "sync" of the settings file; the default record when the
/// file is missing, unreadable or malformed. Never writes anything.
[[nodiscard]] SyncSettings load_sync_settings();

/// Merges the record into the settings file under "sync", keeping the other
/// top-level keys, and replaces the file crash-safely. Bytes that are no JSON
/// object are copied to `settings_backup_path` first; a file that is there but
/// cannot be read is left alone and its read error returned. Returns the I/O
/// error on failure (illegal_byte_sequence for a text that is not UTF-8).
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

}  // namespace qel
