#include "common/folder_record.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/settings_store.h"
#include "common/sync_record.h"
#include "common/tree_git.h"
#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Reading one configuration value takes no network and no lock.
constexpr std::chrono::milliseconds kConfigLimit = 30s;

/// The scheme before "://" of `url`, empty when it has none.
[[nodiscard]] std::string_view scheme_of(std::string_view url) noexcept {
  const auto end = url.find("://");
  return end == std::string_view::npos ? std::string_view{} : url.substr(0, end);
}

[[nodiscard]] bool is_ssh_scheme(std::string_view scheme) noexcept {
  return scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git";
}

}  // namespace

std::string folder_key(const fs::path& dir) {
  std::error_code ec;
  fs::path path = fs::absolute(dir, ec);
  if (ec) path = dir;
  // Links resolved, so that one tree reached by two paths has one record.
  if (fs::path resolved = fs::weakly_canonical(path, ec); !ec) path = std::move(resolved);
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  std::string key = platform::path_to_utf8(path);
#if defined(_WIN32)
  // The file system ignores case: C:\Notes and c:\notes are one tree.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif  // defined(_WIN32)
  return key;
}

SyncSettings load_folder_record(const fs::path& dir) {
  return load_record_from(settings_path(), RecordSlot{folder_key(dir)});
}

SyncSettings load_chosen_record(RecordChoice choice, const fs::path& dir) {
  return choice == RecordChoice::Folder ? load_folder_record(dir) : load_sync_settings();
}

std::expected<void, std::error_code> save_folder_record(const fs::path& dir,
                                                        const SyncSettings& record) {
  return update_record(RecordSlot{folder_key(dir)},
                       [&record](SyncSettings& settings) { settings = record; });
}

std::vector<FolderRecord> list_folder_records() {
  std::vector<FolderRecord> records;
  for (auto& [key, record] : folder_records_from(settings_path())) {
    records.push_back(FolderRecord{.key = std::move(key), .record = std::move(record)});
  }
  return records;
}

std::string without_credentials(std::string_view url) {
  const std::string_view scheme = scheme_of(url);
  if (scheme.empty()) return std::string(url);
  const std::size_t start = scheme.size() + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user_info = authority.substr(0, at);
  // A user alone over http is as secret as a password: it is often a token.
  if (is_ssh_scheme(scheme) && user_info.find(':') == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

RecordTarget record_target(RecordChoice choice, const fs::path& dir) {
  if (choice == RecordChoice::Sync) return RecordTarget{};
  RecordTarget target{.slot = RecordSlot{folder_key(dir)}, .remote_url = std::nullopt};
  TreeGit git(dir, kConfigLimit, {});
  if (auto url = git.run({"config", "--get", "remote.origin.url"}, kConfigLimit)) {
    target.remote_url = without_credentials(*url);
  }
  return target;
}

}  // namespace qel
