// File-system operations the engine needs beyond std::filesystem: paths as
// UTF-8 text, whole-file reads, crash-safe replacement and advisory locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

/// A path from UTF-8 text, on every platform.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

/// The path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

/// The whole file's bytes, or the system's error. Only a regular file is read:
/// a directory, FIFO or device is refused at once, without blocking.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

/// Replaces `target` with `content` so that a crash at any instant leaves the
/// old file or the new one, never a torn one: a temporary file in the same
/// directory, flushed to disk, then renamed over the target. An existing file
/// keeps its permissions; a new one is owner-only on POSIX (0600) and takes
/// the directory's inherited access list on Windows.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                std::string_view content);

/// An exclusive advisory lock on a lock file, held until destruction.
class FileLock {
 public:
  /// Takes the lock, waiting at most `wait`; nullopt when it cannot be had.
  [[nodiscard]] static std::optional<FileLock> acquire(const std::filesystem::path& lock_path,
                                                       std::chrono::milliseconds wait);
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace qel::platform
