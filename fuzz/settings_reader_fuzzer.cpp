// Fuzzes the settings store with any bytes as "settings.json": the load must
// not crash or hang, and a save after it must write a file that loads back to
// the same record and keeps every other top-level key that parsed.
#include <qel/folder_record.h>
#include <qel/settings_store.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json_text.h"
#include "common/settings_store.h"
#include "common/text.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The store reads nesting of arrays and objects up to this depth; the oracle
// has nothing to say about deeper input.
constexpr std::size_t kDepthLimit = 127;

constexpr std::string_view kRecordKeys[] = {"state",
                                            "remote_url",
                                            "last_prompted_ts",
                                            "remind_after_ts",
                                            "acked_ts",
                                            "consecutive_failures",
                                            "recovered_aborts",
                                            "last_failure_ts",
                                            "last_failure_reason",
                                            "next_retry_after_ts"};

void fail(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// A scratch data directory for the whole run, on a memory file system when
// there is one: every input is written and saved, and disks are slow.
fs::path scratch_home;

void remove_scratch() {
  std::error_code ignored;
  fs::remove_all(scratch_home, ignored);
}

// The deepest nesting of arrays and objects, counted outside strings.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The input as an object when it is one strict JSON text that the store is
// bound to read. nlohmann, the oracle, skips a byte-order mark and stops at a
// NUL byte, and nesting past the store's limit is refused: for such input
// nullopt.
std::optional<Json> oracle_parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (nesting_depth(text) > kDepthLimit) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

/// A record made from the input's bytes: the state and counts from its first
/// bytes, the texts from the rest split at 0x1E (each decoded to valid UTF-8;
/// fields past the last piece stay absent).
qel::SyncSettings record_from(std::string_view bytes) {
  qel::SyncSettings record;
  auto take = [&bytes](std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n && !bytes.empty(); ++i) {
      value = (value << 8U) | static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
    }
    return value;
  };
  record.state = static_cast<qel::SyncState>(take(1) % 5);
  record.consecutive_failures = static_cast<std::uint32_t>(take(4));
  record.recovered_aborts = static_cast<std::uint32_t>(take(4));
  std::optional<std::string>* texts[] = {&record.remote_url,         &record.last_prompted_ts,
                                         &record.remind_after_ts,    &record.acked_ts,
                                         &record.last_failure_ts,    &record.last_failure_reason,
                                         &record.next_retry_after_ts};
  for (auto* text : texts) {
    if (bytes.empty()) break;
    const std::size_t end = bytes.find('\x1e');
    *text = qel::decode_utf8_lossy(bytes.substr(0, end));
    bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
  }
  return record;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Fails unless both objects have the same keys in the same order and the same
/// values under every key but "sync".
void check_same_keys(const Json& expected, const Json& got) {
  if (expected.size() != got.size()) fail("the save lost or added top-level keys");
  auto want = expected.begin();
  for (auto have = got.begin(); have != got.end(); ++have, ++want) {
    if (have.key() != want.key()) fail("the save moved a top-level key");
    if (have.key() != "sync" && *have != *want) fail("the save changed another key's value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::error_code error;
  const fs::path shm = "/dev/shm";
  const fs::path base = fs::is_directory(shm, error) ? shm : fs::temp_directory_path();
  scratch_home = base / ("qel-fuzz-settings-" + std::to_string(getpid()));
  fs::create_directories(scratch_home, error);
  if (error) fail("cannot create the scratch data directory");
  if (setenv("QEL_HOME", scratch_home.c_str(), 1) != 0) fail("cannot set QEL_HOME");
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path file = scratch_home / "settings.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) fail("cannot write the input file");
  }

  const fs::path backup = qel::settings_backup_path(file);
  std::error_code ignored;
  fs::remove(backup, ignored);

  const qel::SyncSettings loaded = qel::load_sync_settings();
  if (read_all(file) != input) fail("load_sync_settings changed the file");

  if (!qel::save_sync_settings(loaded)) fail("save_sync_settings failed in a writable directory");
  const std::string saved = read_all(file);
  // Bytes that were no JSON object are not lost: the save keeps them aside.
  // So are those whose "sync" value was rejected; a record that loaded as
  // something else than the default was accepted and needs no backup.
  const auto parsed = qel::json::parse_text(input);
  const bool no_object = !input.empty() && (!parsed || !parsed->is_object());
  const bool maybe_rejected =
      parsed && parsed->is_object() && parsed->contains("sync") && loaded == qel::SyncSettings{};
  const bool backed_up = fs::exists(backup);
  if ((no_object && !backed_up) || (backed_up && !no_object && !maybe_rejected) ||
      (backed_up && read_all(backup) != input)) {
    fail("the backup does not hold exactly the bytes whose record the save replaced");
  }
  if (!(qel::load_sync_settings() == loaded)) fail("the saved record loads back different");

  if (saved.ends_with('\n')) fail("the saved file ends with a line break");
  if (!qel::is_valid_utf8(saved)) fail("the saved file is not valid UTF-8");
  const Json written = Json::parse(saved, nullptr, /*allow_exceptions=*/false);
  if (written.is_discarded() || !written.is_object()) fail("the saved file is not a JSON object");
  const auto sync = written.find("sync");
  if (sync == written.end() || !sync->is_object() || sync->size() != std::size(kRecordKeys)) {
    fail("the saved file has no \"sync\" object of ten keys");
  }
  std::size_t index = 0;
  for (auto entry = sync->begin(); entry != sync->end(); ++entry) {
    if (entry.key() != kRecordKeys[index++]) fail("the saved record's keys are out of order");
  }

  if (const std::optional<Json> before = oracle_parse(input)) {
    // Every other key keeps its place and value; "sync" keeps its place or comes last.
    Json expected = *before;
    if (!expected.contains("sync")) expected["sync"] = nullptr;
    check_same_keys(expected, written);
  }

  // Any record of valid texts saves over that file and loads back equal, and
  // the other keys stay as the first save wrote them.
  const qel::SyncSettings made = record_from(input);
  if (!qel::save_sync_settings(made)) fail("save_sync_settings failed for a made record");
  if (!(qel::load_sync_settings() == made)) fail("a made record loads back different");
  const Json rewritten = Json::parse(read_all(file), nullptr, /*allow_exceptions=*/false);
  if (rewritten.is_discarded() || !rewritten.is_object())
    fail("the second save wrote no JSON object");
  check_same_keys(written, rewritten);

  // A folder's record, read from the input, saves beside "sync" without
  // touching it, and loads back equal.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) fail("cannot write the input file");
  }
  const qel::RecordSlot slot{"/folder"};
  const qel::SyncSettings sync_before = qel::load_sync_settings();
  (void)qel::list_folder_records();
  (void)qel::load_record_from(file, slot);
  if (!qel::save_record_to(file, slot, made)) fail("saving a folder's record failed");
  if (!(qel::load_record_from(file, slot) == made)) fail("a folder's record loads back different");
  if (!(qel::load_sync_settings() == sync_before)) {
    fail("saving a folder's record changed the \"sync\" record");
  }
  return 0;
}
