// File-system operations the engine needs beyond std::filesystem: paths as
// UTF-8 text, whole-file reads, crash-safe replacement and advisory locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

/// A path from UTF-8 text, on every platform.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

/// The path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

/// True when `path_to_utf8` gives the path exactly: the path is valid Unicode
/// (UTF-8 bytes on POSIX, no lone surrogate on Windows) and holds no NUL, so
/// that a child process named it by that text sees this very path.
[[nodiscard]] bool path_is_exact_text(const std::filesystem::path& path);

/// The whole file's bytes, or the system's error. Only a regular file is read:
/// a directory, FIFO or device is refused at once, without blocking. A file of
/// more than `max_bytes` bytes is refused with `std::errc::file_too_large`
/// after reading at most one byte more than that.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

/// What a replacement keeps of the file it replaces.
enum class Replacement {
  /// The existing file's permissions, and a symbolic link is followed.
  KeepExisting,
  /// Nothing: a new owner-only file takes the name, and whatever was there
  /// (another owner's mode, a link to elsewhere) is replaced, never written
  /// through. For copies that must not inherit another's access.
  Fresh,
};

/// How long a replace that another program's open handle blocks is retried,
/// on Windows (a reader that did not share delete access: most programs).
inline constexpr std::chrono::milliseconds kReplaceRetry{1000};

/// Replaces `target` with `content` so that a crash at any instant leaves the
/// old file or the new one, never a torn one: a temporary file named
/// `target` + ".tmp-" + a unique part, in the same directory, flushed to disk,
/// then renamed over the target. A new file is owner-only on POSIX (0600) and
/// takes the directory's inherited access list on Windows. On Windows a
/// replace that another program's handle blocks is retried for `retry_for`;
/// POSIX renames are never blocked and ignore it.
[[nodiscard]] std::expected<void, std::error_code> replace_file(
    const std::filesystem::path& target, std::string_view content,
    Replacement replacement = Replacement::KeepExisting,
    std::chrono::milliseconds retry_for = kReplaceRetry);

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
