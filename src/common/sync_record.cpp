#include "common/sync_record.h"

#include <optional>

#include "common/settings_store.h"
#include "platform/file.h"

namespace qel {

std::expected<void, std::error_code> update_sync_record(
    const std::function<void(SyncSettings&)>& change, std::chrono::milliseconds lock_wait) {
  // Resolved once: the environment may change meanwhile, and the lock, the
  // load and the save must all meet in one directory.
  const std::filesystem::path file = settings_path();
  std::filesystem::path lock_path = file;
  lock_path += ".lock";
  // Held until the save below has replaced the file.
  const std::optional<platform::FileLock> lock = platform::FileLock::acquire(lock_path, lock_wait);
  if (lock) remove_stale_temporaries(file, std::filesystem::file_time_type::clock::now());
  SyncSettings settings = load_sync_settings_from(file);
  change(settings);
  return save_sync_settings_to(file, settings);
}

}  // namespace qel
