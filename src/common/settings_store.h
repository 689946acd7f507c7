// The settings file's load and save against a path already resolved, for
// callers that must use one path for a whole load-change-save.
#pragma once

#include <qel/settings_store.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qel {

/// The most of a settings file that is read: far above any real record with
/// other keys. A larger file loads as the default record and is not replaced.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{4} << 20;

/// How old a save's temporary file must be before a sweep takes it for the
/// leftover of a killed save: far longer than any live save takes.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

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
