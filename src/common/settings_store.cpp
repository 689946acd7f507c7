#include "common/settings_store.h"

#include <qel/settings_store.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_text.h"
#include "common/os_error.h"
#include "platform/file.h"

namespace qel {
namespace {

// ---- the record and its JSON form -------------------------------------------

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

[[nodiscard]] std::optional<SyncState> state_from_text(std::string_view text) noexcept {
  for (const auto& [value, name] : kStateTexts) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// Each field's reader stores the value into the field, or says the form is
// wrong; its writer gives the value the file holds for it.

[[nodiscard]] bool read_value(const json::Value& value, SyncState& out) {
  if (value.is_string()) {
    auto state = state_from_text(value.get_ref<const std::string&>());
    if (state) out = *state;
    return state.has_value();
  }
  // The tagged form: {"failing": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    auto state = state_from_text(value.begin().key());
    if (state) out = *state;
    return state.has_value();
  }
  return false;
}

[[nodiscard]] bool read_value(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

[[nodiscard]] bool read_value(const json::Value& value, std::uint32_t& out) {
  // Only a token without sign, fraction or exponent parses as unsigned;
  // "1.0", "1e0" and "-0" are doubles and "-1" a signed integer.
  if (!value.is_number_unsigned()) return false;
  const auto count = value.get<std::uint64_t>();
  if (count > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(count);
  return true;
}

[[nodiscard]] json::Value write_value(SyncState state) { return std::string(to_string(state)); }
[[nodiscard]] json::Value write_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}
[[nodiscard]] json::Value write_value(std::uint32_t count) { return count; }

struct Field {
  std::string_view key;
  std::variant<SyncState SyncSettings::*, std::optional<std::string> SyncSettings::*,
               std::uint32_t SyncSettings::*>
      member;
};

// The ten keys in the record's order, which is also the array form's order
// and the order a save writes them in.
constexpr std::array<Field, 10> kFields{{
    {"state", &SyncSettings::state},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
}};

[[nodiscard]] bool read_field(const Field& field, const json::Value& value, SyncSettings& record) {
  return std::visit([&](auto member) { return read_value(value, record.*member); }, field.member);
}

/// The record held by the "sync" value, or nullopt when any part of it has
/// the wrong form: a rejected record is never partly used.
[[nodiscard]] std::optional<SyncSettings> read_record(const json::Value& value) {
  SyncSettings record;
  if (value.is_object()) {
    for (const auto& field : kFields) {
      const auto it = value.find(std::string(field.key));
      if (it != value.end() && !read_field(field, *it, record)) return std::nullopt;
    }
    return record;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_field(kFields[i], value[i], record)) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

/// The record as an object of all ten keys in their order.
[[nodiscard]] json::Value record_value(const SyncSettings& record) {
  json::Value out = json::Value::object();
  for (const auto& field : kFields) {
    out[std::string(field.key)] =
        std::visit([&](auto member) { return write_value(record.*member); }, field.member);
  }
  return out;
}

/// The settings file's bytes, at most kMaxSettingsBytes of them.
[[nodiscard]] std::expected<std::string, std::error_code> read_settings(
    const std::filesystem::path& file) {
  return platform::read_file(file, kMaxSettingsBytes);
}

/// The value that `slot` names in `document`, a JSON object; null when the
/// file holds none (no such key, or "folders" is no object).
[[nodiscard]] const json::Value* slot_value(const json::Value& document, const RecordSlot& slot) {
  if (slot.folder.empty()) {
    const auto sync = document.find("sync");
    return sync == document.end() ? nullptr : &*sync;
  }
  const auto folders = document.find(std::string(kFoldersKey));
  if (folders == document.end() || !folders->is_object()) return nullptr;
  const auto record = folders->find(slot.folder);
  return record == folders->end() ? nullptr : &*record;
}

/// False when replacing the record of `slot` would drop a value that the
/// reading rejected: the record itself, or a "folders" value that is no object.
[[nodiscard]] bool slot_is_replaceable(const json::Value& document, const RecordSlot& slot) {
  if (!slot.folder.empty()) {
    const auto folders = document.find(std::string(kFoldersKey));
    if (folders != document.end() && !folders->is_object()) return false;
  }
  const json::Value* value = slot_value(document, slot);
  return value == nullptr || read_record(*value).has_value();
}

}  // namespace

std::string_view to_string(SyncState state) noexcept {
  for (const auto& [value, text] : kStateTexts) {
    if (value == state) return text;
  }
  return "unset";
}

std::string record_json_text(const SyncSettings& record) {
  // Dumped as the library writes it; the record holds valid UTF-8 only when
  // its texts are, so invalid bytes are replaced rather than thrown on.
  return record_value(record).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

std::filesystem::path settings_backup_path(const std::filesystem::path& settings_file) {
  auto backup = settings_file;
  backup += ".bak";
  return backup;
}

SyncSettings load_sync_settings() { return load_sync_settings_from(settings_path()); }

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
  return save_sync_settings_to(settings_path(), settings);
}

SyncSettings load_sync_settings_from(const std::filesystem::path& file) {
  return load_record_from(file, RecordSlot{});
}

std::expected<void, std::error_code> save_sync_settings_to(const std::filesystem::path& file,
                                                           const SyncSettings& settings) {
  return save_record_to(file, RecordSlot{}, settings);
}

SyncSettings load_record_from(const std::filesystem::path& file, const RecordSlot& slot) {
  const auto bytes = read_settings(file);
  if (!bytes) return {};
  const auto document = json::parse_text(*bytes);
  if (!document || !document->is_object()) return {};
  const json::Value* value = slot_value(*document, slot);
  if (value == nullptr) return {};
  return read_record(*value).value_or(SyncSettings{});
}

std::vector<std::pair<std::string, std::optional<SyncSettings>>> folder_records_from(
    const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::optional<SyncSettings>>> records;
  const auto bytes = read_settings(file);
  if (!bytes) return records;
  const auto document = json::parse_text(*bytes);
  if (!document || !document->is_object()) return records;
  const auto folders = document->find(std::string(kFoldersKey));
  if (folders == document->end() || !folders->is_object()) return records;
  for (const auto& [key, value] : folders->items()) records.emplace_back(key, read_record(value));
  return records;
}

std::expected<void, std::error_code> save_record_to(const std::filesystem::path& file,
                                                    const RecordSlot& slot,
                                                    const SyncSettings& settings) {
  // Other folders' records are carried along as they are, rejected or not:
  // only this record is ours to replace.
  return rewrite_settings(
      file, [&slot](const json::Value& document) { return slot_is_replaceable(document, slot); },
      [&slot, &settings](json::Value& document) {
        // operator[] replaces a value in place or appends its key at the end.
        if (slot.folder.empty()) {
          document["sync"] = record_value(settings);
          return;
        }
        json::Value& folders = document[std::string(kFoldersKey)];
        if (!folders.is_object()) folders = json::Value::object();
        folders[slot.folder] = record_value(settings);
      });
}

std::expected<void, std::error_code> rewrite_settings(
    const std::filesystem::path& file, const std::function<bool(const json::Value&)>& keeps_all,
    const std::function<void(json::Value&)>& change) {
  json::Value document = json::Value::object();
  // Bytes whose content would be lost unseen, kept in the backup before the
  // file is replaced: those that are no JSON object (only the change is
  // written then), and an object holding a value that the change replaces
  // although the reading rejected it (written, say, by a newer version of
  // the application).
  std::optional<std::string> kept;
  if (auto bytes = read_settings(file)) {
    if (auto parsed = json::parse_text(*bytes); parsed && parsed->is_object()) {
      document = std::move(*parsed);
      if (!keeps_all(document)) kept = std::move(*bytes);
    } else if (!bytes->empty()) {
      kept = std::move(*bytes);
    }
  } else if (std::error_code ignored;
             std::filesystem::exists(std::filesystem::status(file, ignored))) {
    // A file that is there but cannot be read (no access, a directory, too
    // large to hold) is not replaced: the rename would succeed where writing
    // it in place would not, and its content would be lost unseen. Asking
    // whether something is there rather than matching the error keeps this
    // the same on every platform.
    return std::unexpected(bytes.error());
  }

  change(document);
  auto text = json::render_text(document);
  if (!text) return std::unexpected(text.error());

  {
    // Only the outcome of the write counts; it fails on its own if need be.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
  }

  if (kept) {
    // Written as the settings file itself is, never into an old backup that
    // someone else may have made readable to all.
    if (auto backed_up =
            platform::replace_file(settings_backup_path(file), *kept, platform::Replacement::Fresh);
        !backed_up) {
      return backed_up;
    }
  }
  return platform::replace_file(file, *text);
}

std::optional<json::Value> read_settings_document(const std::filesystem::path& file) {
  const auto bytes = read_settings(file);
  if (!bytes) return std::nullopt;
  auto document = json::parse_text(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

namespace {

/// True when `name` is `prefix` + ".tmp-" + something: a save's temporary file.
[[nodiscard]] bool is_temporary_of(const std::filesystem::path& name,
                                   const std::filesystem::path& prefix) {
  auto pattern = prefix.native();
  pattern += std::filesystem::path(".tmp-").native();
  const auto& text = name.native();
  return text.size() > pattern.size() && text.starts_with(pattern);
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& file,
                              std::filesystem::file_time_type now, std::chrono::seconds min_age) {
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  const std::filesystem::path names[] = {file.filename(), settings_backup_path(file).filename()};
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    const auto name = path.filename();
    if (!std::ranges::any_of(names, [&](const auto& n) { return is_temporary_of(name, n); }))
      continue;
    // Only the regular files that saves make; a link or a directory of that
    // name is someone else's.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = std::filesystem::last_write_time(path, entry_ec);
    if (entry_ec || now - written < min_age) continue;
    std::filesystem::remove(path, entry_ec);
  }
}

}  // namespace qel
