// The settings file's load and save against a path already resolved, for
// callers that must use one path for a whole load-change-save.
#pragma once

#include <qel/settings_store.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace qel {

/// load_sync_settings() on the settings file at `file`.
[[nodiscard]] SyncSettings load_sync_settings_from(const std::filesystem::path& file);

/// save_sync_settings() on the settings file at `file`; creates its directory
/// when missing.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings_to(
    const std::filesystem::path& file, const SyncSettings& settings);

}  // namespace qel
