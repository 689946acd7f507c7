#include "common/sync_record.h"

#include <optional>

#include "common/settings_store.h"
#include "platform/file.h"

namespace qel {

std::expected<void, std::error_code> update_sync_record(
    const std::function<void(SyncSettings&)>& change, std::chrono::milliseconds lock_wait) {
  return update_record(RecordSlot{}, change, lock_wait);
}

std::expected<void, std::error_code> update_record(const RecordSlot& slot,
                                                   const std::function<void(SyncSettings&)>& change,
                                                   std::chrono::milliseconds lock_wait) {
  return with_settings_lock(
      [&slot, &change](const std::filesystem::path& file) {
        SyncSettings settings = load_record_from(file, slot);
        change(settings);
        return save_record_to(file, slot, settings);
      },
      lock_wait);
}

std::expected<void, std::error_code> with_settings_lock(
    const std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>& work,
    std::chrono::milliseconds lock_wait) {
  // Resolved once: the environment may change meanwhile, and the lock, the
  // load and the save must all meet in one directory.
  const std::filesystem::path file = settings_path();
  std::filesystem::path lock_path = file;
  lock_path += ".lock";
  // Held until the save below has replaced the file.
  const std::optional<platform::FileLock> lock = platform::FileLock::acquire(lock_path, lock_wait);
  if (lock) remove_stale_temporaries(file, std::filesystem::file_time_type::clock::now());
  return work(file);
}

}  // namespace qel
