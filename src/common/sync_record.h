// One load-change-save of the sync record, against one settings file.
#pragma once

#include <qel/settings_store.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "common/settings_store.h"

namespace qel {

/// How long a cycle waits for another process's cycle to let go of the lock:
/// long enough for a load-change-save (a few file reads and an fsync) on a
/// busy machine, short enough that a stuck holder only delays the bookkeeping.
inline constexpr std::chrono::milliseconds kSyncRecordLockWait{5000};

/// Resolves the data directory once and, under the advisory lock
/// "settings.json.lock" beside the settings file, loads the record, lets
/// `change` alter it and saves it, all against that one path. When the lock
/// cannot be had within `lock_wait` (or not at all) the cycle runs without it.
/// Returns the save's error; throws FatalError as data_dir() does.
[[nodiscard]] std::expected<void, std::error_code> update_sync_record(
    const std::function<void(SyncSettings&)>& change,
    std::chrono::milliseconds lock_wait = kSyncRecordLockWait);

/// Resolves the settings file once and runs `work` on it under the lock that
/// update_sync_record() takes (or without it when it cannot be had within
/// `lock_wait`). Returns what `work` returned.
[[nodiscard]] std::expected<void, std::error_code> with_settings_lock(
    const std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>& work,
    std::chrono::milliseconds lock_wait = kSyncRecordLockWait);

/// Which record an outcome goes to, and the remote URL to store in it
/// (nullopt: the record's URL stays as it is).
struct RecordTarget {
  RecordSlot slot;
  std::optional<std::string> remote_url;
};

/// update_sync_record() on the record of `slot`: the same lock, the same
/// file, one folder's record changed and every other key kept.
[[nodiscard]] std::expected<void, std::error_code> update_record(
    const RecordSlot& slot, const std::function<void(SyncSettings&)>& change,
    std::chrono::milliseconds lock_wait = kSyncRecordLockWait);

}  // namespace qel
