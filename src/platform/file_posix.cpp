#include "platform/file.h"

#if defined(_WIN32)
#error "file_posix.cpp is for POSIX"
#endif  // defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/posix_fd.h"
#include "platform/utf8.h"

namespace qel::platform {
namespace {

using posix::Fd;
using posix::last_error;
using posix::retry_on_eintr;

[[nodiscard]] std::error_code write_all(int fd, std::string_view content) noexcept {
  while (!content.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, content.data(), content.size()); });
    if (n < 0) return last_error();
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

/// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() noexcept { path_.clear(); }

 private:
  std::string path_;
};

/// The file a replacement must land on: a symbolic link is followed, so that
/// a settings file linked from elsewhere is updated rather than unlinked.
[[nodiscard]] std::filesystem::path resolve_target(const std::filesystem::path& target) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) return target;
  auto resolved = std::filesystem::canonical(target, ec);
  return ec ? target : resolved;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

bool path_is_exact_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  return is_valid_utf8(bytes) && bytes.find('\0') == std::string::npos;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // that may never come. It changes nothing for the regular files read below.
  Fd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // A FIFO, socket or device is no file to read whole: it may never end
  // (/dev/zero) or block at any moment.
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_supported));

  std::string content;
  if (info.st_size > 0) {
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
  }
  char buffer[16384];
  for (;;) {
    // One byte beyond the bound tells a file of exactly `max_bytes` from a longer one.
    const std::size_t room = max_bytes - content.size();
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, want); });
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view content, Replacement replacement,
                                                  std::chrono::milliseconds /*retry_for*/) {
  const bool fresh = replacement == Replacement::Fresh;
  const std::filesystem::path final_path = fresh ? target : resolve_target(target);
  std::filesystem::path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";

  mode_t mode = 0600;
  if (struct stat existing{}; !fresh && ::stat(final_path.c_str(), &existing) == 0) {
    // A file the user made read-only stays as it is: the rename would replace
    // it where writing it in place would be refused.
    if (::access(final_path.c_str(), W_OK) != 0) return std::unexpected(last_error());
    mode = existing.st_mode & 07777;
  }

  // The temporary file must sit in the target's directory: rename is atomic
  // only within one file system.
  std::string temp_name = (dir / final_path.filename()).native() + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  TempFileGuard guard(temp_name);

  if (retry_on_eintr([&] { return ::fchmod(fd.get(), mode); }) != 0)
    return std::unexpected(last_error());

  if (auto ec = write_all(fd.get(), content)) return std::unexpected(ec);
  // Flush before the rename, or a crash could leave the new name on an empty file.
  if (retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) return std::unexpected(last_error());
  if (auto ec = fd.close_checked()) return std::unexpected(ec);

  if (::rename(temp_name.c_str(), final_path.c_str()) != 0) return std::unexpected(last_error());
  guard.release();

  // Make the rename itself durable. The new content is in place already, so a
  // directory that cannot be synced (some file systems refuse) is no failure.
  Fd dir_fd(
      retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir_fd) (void)retry_on_eintr([&] { return ::fsync(dir_fd.get()); });
  return {};
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                          std::chrono::milliseconds wait) {
  Fd fd(retry_on_eintr(
      [&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
  if (!fd) return std::nullopt;

  // flock locks belong to the open file description, so two holders in one
  // process exclude each other too (fcntl locks would not). Never block in
  // the kernel: poll with short sleeps until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
      return FileLock(fd.release());
    }
    if (errno != EWOULDBLOCK) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file description releases the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace qel::platform
