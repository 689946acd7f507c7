#include <qel/folder_list.h>
#include <qel/folder_record.h>
#include <qel/settings_store.h>

#include <string_view>
#include <utility>

#include "common/json_text.h"
#include "common/settings_store.h"
#include "common/sync_record.h"
#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

/// The top-level key of the list. A sibling of "folders" rather than part of
/// each record: the records keep their ten keys exactly, and a save of a
/// record, which writes those ten keys only, never drops a folder from the list.
constexpr std::string_view kListKey = "synced_folders";

/// The entry's fields, or nullopt when it has another form.
[[nodiscard]] std::optional<ListedFolder> read_entry(const std::string& key,
                                                     const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto path = value.find("path");
  const auto branch = value.find("branch");
  if (path == value.end() || !path->is_string()) return std::nullopt;
  ListedFolder entry{.key = key, .path = path->get<std::string>(), .branch = std::nullopt};
  if (branch != value.end() && !branch->is_null()) {
    if (!branch->is_string()) return std::nullopt;
    entry.branch = branch->get<std::string>();
  }
  return entry;
}

/// The list's object in `document`, or null when there is none or it has
/// another form.
[[nodiscard]] const json::Value* list_of(const json::Value& document) {
  const auto list = document.find(std::string(kListKey));
  return list == document.end() || !list->is_object() ? nullptr : &*list;
}

/// False when writing `key`'s entry would replace a value of another form.
[[nodiscard]] bool keeps_all(const json::Value& document, const std::string& key) {
  const auto list = document.find(std::string(kListKey));
  if (list == document.end()) return true;
  if (!list->is_object()) return false;
  const auto entry = list->find(key);
  return entry == list->end() || read_entry(key, *entry).has_value();
}

}  // namespace

std::vector<ListedFolder> listed_folders() {
  std::vector<ListedFolder> folders;
  const auto document = read_settings_document(settings_path());
  if (!document) return folders;
  const json::Value* list = list_of(*document);
  if (list == nullptr) return folders;
  for (const auto& [key, value] : list->items()) {
    if (auto entry = read_entry(key, value)) folders.push_back(std::move(*entry));
  }
  return folders;
}

std::expected<ListedFolder, std::error_code> add_listed_folder(
    const fs::path& dir, const std::optional<std::string>& branch) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected(ec);
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  ListedFolder entry{
      .key = folder_key(dir), .path = platform::path_to_utf8(absolute), .branch = branch};
  json::Value value = json::Value::object();
  value["path"] = entry.path;
  value["branch"] = branch ? json::Value(*branch) : json::Value(nullptr);
  auto saved = with_settings_lock([&](const fs::path& file) {
    return rewrite_settings(
        file, [&entry](const json::Value& document) { return keeps_all(document, entry.key); },
        [&](json::Value& document) {
          json::Value& list = document[std::string(kListKey)];
          if (!list.is_object()) list = json::Value::object();
          list[entry.key] = value;
        });
  });
  if (!saved) return std::unexpected(saved.error());
  return entry;
}

std::expected<bool, std::error_code> remove_listed_folder(const fs::path& dir) {
  const std::string key = folder_key(dir);
  bool listed = false;
  auto saved =
      with_settings_lock([&](const fs::path& file) -> std::expected<void, std::error_code> {
        const auto document = read_settings_document(file);
        const json::Value* list = document ? list_of(*document) : nullptr;
        listed = list != nullptr && list->contains(key);
        if (!listed) return {};
        return rewrite_settings(
            file, [](const json::Value&) { return true; },
            [&key](json::Value& changed) { changed[std::string(kListKey)].erase(key); });
      });
  if (!saved) return std::unexpected(saved.error());
  return listed;
}

}  // namespace qel
