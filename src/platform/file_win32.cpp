// Windows file operations: UTF-16 paths of any length, whole-file reads,
// replacement by a flushed temporary file and advisory locks with LockFileEx.
#if !defined(_WIN32)
#error "file_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/file.h"
#include "platform/handle_win32.h"
#include "platform/utf16.h"

namespace qel::platform {

using win32::Handle;
using win32::last_error;

namespace {

// The form of a path that the wide functions take at any length. Below
// MAX_PATH the path stays as it is; a longer one becomes a full path with the
// \\?\ prefix (\\?\UNC\ for a share), which turns Windows' own
// normalisation off, so GetFullPathNameW does that first.
[[nodiscard]] std::wstring api_path(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\"))
    return path;
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;  // the call that uses it reports what is wrong
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::widen(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return win32::narrow_lossy(path.native());
}

bool path_is_exact_text(const std::filesystem::path& path) {
  const std::wstring& units = path.native();
  return win32::narrow(units).has_value() && units.find(L'\0') == std::wstring::npos;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  // Share everything: a reader must never stop a concurrent replace_file().
  Handle file(::CreateFileW(api_path(path.native()).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr));
  if (!file) return std::unexpected(last_error());
  // A pipe or a device ("CON", "\\.\pipe\...") is no file to read whole: it may
  // never end or block at any moment.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(std::error_code(ERROR_NOT_SUPPORTED, std::system_category()));
  }
  std::string content;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(std::min(static_cast<std::size_t>(size.QuadPart), max_bytes));
  }
  char buffer[65536];
  for (;;) {
    // One byte beyond the bound tells a file of exactly `max_bytes` from a longer one.
    const std::size_t room = max_bytes - content.size();
    const DWORD want = room < sizeof buffer ? static_cast<DWORD>(room + 1) : sizeof buffer;
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, want, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) break;
    if (n > room) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    content.append(buffer, n);
  }
  return content;
}

namespace {

// The temporary file and its handle; removes the file unless it was renamed
// into place. The handle goes first: a file open without sharing cannot be
// deleted, and a failed save (a full disk) would leave it behind.
class TemporaryFile {
 public:
  TemporaryFile(std::wstring path, Handle file) : path_(std::move(path)), file_(std::move(file)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.reset();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  [[nodiscard]] const std::wstring& path() const noexcept { return path_; }
  [[nodiscard]] HANDLE handle() const noexcept { return file_.get(); }
  void close() noexcept { file_.reset(); }
  void keep() noexcept { path_.clear(); }

 private:
  std::wstring path_;
  Handle file_;
};

[[nodiscard]] std::expected<void, std::error_code> write_all(HANDLE file,
                                                             std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 24));
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), chunk, &written, nullptr))
      return std::unexpected(last_error());
    content.remove_prefix(written);
  }
  return {};
}

// Not every ReplaceFileW carries the old file's attributes over; a hidden
// settings file stays hidden. A failure here leaves the new content in place.
void keep_attributes(const std::wstring& target, DWORD old_attributes) {
  if (old_attributes == INVALID_FILE_ATTRIBUTES) return;
  constexpr DWORD kKept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD now = ::GetFileAttributesW(target.c_str());
  if (now == INVALID_FILE_ATTRIBUTES || (now & kKept) == (old_attributes & kKept)) return;
  const DWORD wanted = (now & ~kKept & ~FILE_ATTRIBUTE_NORMAL) | (old_attributes & kKept);
  ::SetFileAttributesW(target.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted);
}

// A new temporary file "<target>.tmp-<process id>-<sequence>", open for
// writing. A process that had our id before may have crashed mid-save and
// left a name of ours behind: the next one is tried. A new file takes the
// directory's inherited permissions; the per-user data directory under
// LOCALAPPDATA is the user's own.
[[nodiscard]] std::expected<TemporaryFile, std::error_code> create_temporary(
    const std::wstring& target) {
  static std::atomic<std::uint64_t> sequence{0};
  constexpr int kNamesToTry = 100;
  for (int attempt = 0; attempt < kNamesToTry; ++attempt) {
    std::wstring name = api_path(target + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
                                 L"-" + std::to_wstring(sequence.fetch_add(1)));
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file)
      return std::expected<TemporaryFile, std::error_code>(std::in_place, std::move(name),
                                                           std::move(file));
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return std::unexpected(win32::win32_error(error));
  }
  return std::unexpected(win32::win32_error(ERROR_FILE_EXISTS));
}

// A program that has the file open without sharing delete access (fopen and
// std::ifstream open files so, and so do many editors and viewers) blocks the
// replace until it closes the file: a moment, mostly.
[[nodiscard]] bool blocked_by_a_handle(DWORD error) noexcept {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Renames the temporary file over whatever has the target's name; the error,
// or ERROR_SUCCESS.
[[nodiscard]] DWORD rename_over(const std::wstring& temp, const std::wstring& target) {
  return ::MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? ERROR_SUCCESS
             : ::GetLastError();
}

// One try at putting the temporary file in the target's place; the error of
// the call that decided, or ERROR_SUCCESS. ReplaceFileW keeps the old file's
// access list, owner, alternate streams and attributes. A plain rename keeps
// none of them, so it is used only where there is no old file: a first save,
// or a ReplaceFileW that removed the old file and then could not rename.
[[nodiscard]] DWORD replace_once(const std::wstring& target, const std::wstring& temp) {
  if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
    return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT) ||
      ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return error;
  }
  // Without MOVEFILE_REPLACE_EXISTING: a file that appeared meanwhile is
  // ReplaceFileW's on the next try.
  if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return ERROR_SUCCESS;
  const DWORD move_error = ::GetLastError();
  return move_error == ERROR_ALREADY_EXISTS || move_error == ERROR_FILE_EXISTS
             ? ERROR_SHARING_VIOLATION
             : move_error;
}

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view content, Replacement replacement,
                                                  std::chrono::milliseconds retry_for) {
  const std::wstring target_name = api_path(target.native());
  // Refused up front rather than left to the rename, whose answer differs
  // between implementations: a directory is never replaced, and a read-only
  // file is one its owner chose to protect.
  const DWORD old_attributes = ::GetFileAttributesW(target_name.c_str());
  if (old_attributes != INVALID_FILE_ATTRIBUTES &&
      (old_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return std::unexpected(win32::win32_error(ERROR_ACCESS_DENIED));
  }
  auto created = create_temporary(target.native());
  if (!created) return std::unexpected(created.error());
  TemporaryFile& temp = *created;
  if (auto written = write_all(temp.handle(), content); !written) return written;
  // On disk before the rename, or a crash could leave the new name on empty data.
  if (!::FlushFileBuffers(temp.handle())) return std::unexpected(last_error());
  temp.close();

  // A fresh replacement keeps nothing of the old file: the rename alone. A
  // replace that another program's handle blocks is tried again, backing
  // off, until `retry_for` has passed; then ReplaceFileW's own error is the
  // answer.
  const bool fresh = replacement == Replacement::Fresh;
  const auto deadline = std::chrono::steady_clock::now() + retry_for;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const DWORD error =
        fresh ? rename_over(temp.path(), target_name) : replace_once(target_name, temp.path());
    if (error == ERROR_SUCCESS) {
      temp.keep();
      if (!fresh) keep_attributes(target_name, old_attributes);
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (!blocked_by_a_handle(error) || now >= deadline)
      return std::unexpected(win32::win32_error(error));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock released(std::move(*this));
    handle_ = std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
  }
  return *this;
}

FileLock::~FileLock() {
  const auto handle = reinterpret_cast<HANDLE>(handle_);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  OVERLAPPED whole{};
  ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(handle);
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                          std::chrono::milliseconds wait) {
  Handle file(::CreateFileW(api_path(lock_path.native()).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  // A blocking LockFileEx cannot be given a deadline, so poll without blocking
  // and back off, up to the caller's bound.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
      return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace qel::platform
