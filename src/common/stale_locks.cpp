#include "common/stale_locks.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "common/tree_lock.h"
#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kLockFolders{"refs", "logs", "rebase-merge",
                                                       "rebase-apply"};

[[nodiscard]] bool is_lock_name(const fs::path& path) { return path.extension() == ".lock"; }

// Held by the `git gc --auto` that a commit or a fetch leaves running in the
// background, on its log alone: it stands in the way of no command of ours.
constexpr std::string_view kGcLogLock = "gc.log.lock";

void top_locks(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (!is_lock_name(path) || path.filename() == platform::path_from_utf8(kTreeLockName) ||
        path.filename() == platform::path_from_utf8(kGcLogLock)) {
      continue;
    }
    std::error_code kind;
    if (it->is_regular_file(kind)) out.push_back(path);
  }
}

void nested_locks(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind;
    if (is_lock_name(it->path()) && it->is_regular_file(kind)) out.push_back(it->path());
  }
}

void locks_of(const fs::path& git_dir, std::vector<fs::path>& out) {
  top_locks(git_dir, out);
  for (const std::string_view folder : kLockFolders) {
    nested_locks(git_dir / platform::path_from_utf8(folder), out);
  }
}

}  // namespace

std::vector<fs::path> git_lock_files(const fs::path& git_dir) {
  std::vector<fs::path> out;
  locks_of(git_dir, out);
  if (const auto common = platform::read_file(git_dir / "commondir", 4096)) {
    const std::string_view named = trim_white_space(*common);
    if (!named.empty()) {
      fs::path common_dir = platform::path_from_utf8(named);
      if (common_dir.is_relative()) common_dir = git_dir / common_dir;
      std::error_code error;
      if (!fs::equivalent(common_dir, git_dir, error)) locks_of(common_dir, out);
    }
  }
  return out;
}

std::expected<void, ForeignLock> clear_stale_locks(const fs::path& git_dir,
                                                   std::optional<fs::file_time_type> run_started) {
  for (const fs::path& lock : git_lock_files(git_dir)) {
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(lock, error);
    if (error) continue;  // gone meanwhile
    // A lock older than the killed run was there before it: another git's,
    // perhaps one that runs right now.
    if (!run_started || written < *run_started) return std::unexpected(ForeignLock{lock});
    fs::remove(lock, error);
    if (error && fs::exists(lock)) return std::unexpected(ForeignLock{lock});
  }
  return {};
}

std::string foreign_lock_advice(const ForeignLock& lock, const fs::path& dir) {
  const fs::path relative = lock.path.lexically_relative(dir);
  const bool inside = !relative.empty() && *relative.begin() != "..";
  std::string name = platform::path_to_utf8(inside ? relative : lock.path);
  // Inside the tree the name reads as git's own messages write it.
  if (inside) std::ranges::replace(name, '\\', '/');
  return concat({"remove ", name, " if no git is running"});
}

}  // namespace qel
