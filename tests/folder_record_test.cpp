#include "common/folder_record.h"

#include <gtest/gtest.h>
#include <qel/folder_record.h>
#include <qel/settings_store.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using qel::SyncSettings;
using qel::testing::read_text;
using qel::testing::write_text;

/// A fresh data directory per test, with QEL_HOME pointing at it, and folders
/// beside it.
class FolderRecord : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  [[nodiscard]] fs::path home() const { return scratch_.path() / "home"; }
  [[nodiscard]] fs::path file() const { return home() / "settings.json"; }
  [[nodiscard]] fs::path folder(std::string_view name) const {
    return scratch_.path() / qel::platform::path_from_utf8(name);
  }
  [[nodiscard]] std::string key(std::string_view name) const {
    return qel::folder_key(folder(name));
  }
  /// The key as it stands in the file, a JSON string's contents.
  [[nodiscard]] std::string json_key(std::string_view name) const {
    std::string out;
    for (const char c : key(name)) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  qel::testing::ScratchDir scratch_;
  qel::testing::EnvGuard home_{"QEL_HOME", qel::platform::path_to_utf8(scratch_.path() / "home")};
};

[[nodiscard]] SyncSettings failed(std::uint32_t count) {
  SyncSettings record;
  record.consecutive_failures = count;
  record.last_failure_reason = "timeout";
  return record;
}

/// `path` as a key: on Windows, where the file system ignores case, folded
/// to lower case.
[[nodiscard]] std::string key_form(const fs::path& path) {
  std::string key = qel::platform::path_to_utf8(path);
#if defined(_WIN32)
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif  // defined(_WIN32)
  return key;
}

/// The ten keys of a record holding `count` and the reason "timeout", at the
/// indentation of a folder's record (six spaces).
[[nodiscard]] std::string folder_entry(std::string_view key, std::uint32_t count,
                                       std::string_view url = "null") {
  return "    \"" + std::string(key) +
         "\": {\n"
         "      \"state\": \"unset\",\n"
         "      \"remote_url\": " +
         std::string(url) +
         ",\n"
         "      \"last_prompted_ts\": null,\n"
         "      \"remind_after_ts\": null,\n"
         "      \"acked_ts\": null,\n"
         "      \"consecutive_failures\": " +
         std::to_string(count) +
         ",\n"
         "      \"recovered_aborts\": 0,\n"
         "      \"last_failure_ts\": null,\n"
         "      \"last_failure_reason\": \"timeout\",\n"
         "      \"next_retry_after_ts\": null\n"
         "    }";
}

TEST_F(FolderRecord, IsWrittenUnderFoldersAndTheOtherKeysStayAsTheyAre) {
  fs::create_directories(home());
  write_text(file(), R"({"keep":[1,2],"sync":{"consecutive_failures":3},"z":null})");
  ASSERT_TRUE(qel::save_folder_record(folder("a"), failed(1)).has_value());
  ASSERT_TRUE(qel::save_folder_record(folder("b"), failed(2)).has_value());
  ASSERT_TRUE(qel::save_folder_record(folder("a"), failed(5)).has_value());
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"keep\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"sync\": {\n"
            "    \"consecutive_failures\": 3\n"
            "  },\n"
            "  \"z\": null,\n"
            "  \"folders\": {\n" +
                folder_entry(json_key("a"), 5) + ",\n" + folder_entry(json_key("b"), 2) +
                "\n"
                "  }\n"
                "}");
  EXPECT_EQ(qel::load_folder_record(folder("a")), failed(5));
  EXPECT_EQ(qel::load_sync_settings().consecutive_failures, 3U);
  EXPECT_FALSE(fs::exists(qel::settings_backup_path(file())));
  const std::vector<qel::FolderRecord> expected{{key("a"), failed(5)}, {key("b"), failed(2)}};
  EXPECT_EQ(qel::list_folder_records(), expected);
}

TEST_F(FolderRecord, RejectedRecordStandsForItselfAloneAndIsBackedUp) {
  fs::create_directories(home());
  const std::string before = R"({"sync":{"state":"failing"},"folders":{")" + json_key("a") +
                             R"(":"wrong","b_":1,")" + json_key("b") +
                             R"(":{"consecutive_failures":2,"last_failure_reason":"timeout"}}})";
  write_text(file(), before);
  EXPECT_EQ(qel::load_folder_record(folder("a")), SyncSettings{});
  EXPECT_EQ(qel::load_folder_record(folder("b")), failed(2));
  EXPECT_EQ(qel::load_sync_settings().state, qel::SyncState::Failing);
  const std::vector<qel::FolderRecord> listed{
      {key("a"), std::nullopt}, {"b_", std::nullopt}, {key("b"), failed(2)}};
  EXPECT_EQ(qel::list_folder_records(), listed);

  // Saving another folder replaces nothing rejected: no backup.
  ASSERT_TRUE(qel::save_folder_record(folder("c"), failed(1)).has_value());
  EXPECT_FALSE(fs::exists(qel::settings_backup_path(file())));
  const std::string after_c = read_text(file());

  ASSERT_TRUE(qel::save_folder_record(folder("a"), failed(1)).has_value());
  EXPECT_EQ(read_text(qel::settings_backup_path(file())), after_c);
  EXPECT_EQ(qel::load_folder_record(folder("a")), failed(1));
  EXPECT_EQ(qel::load_folder_record(folder("b")), failed(2));
  EXPECT_EQ(qel::load_folder_record(folder("c")), failed(1));
  EXPECT_NE(read_text(file()).find("\"b_\": 1"), std::string::npos);
}

TEST_F(FolderRecord, FoldersThatIsNoObjectIsBackedUpAndReplaced) {
  fs::create_directories(home());
  const std::string before = R"({"folders":[1],"sync":{}})";
  write_text(file(), before);
  EXPECT_EQ(qel::load_folder_record(folder("a")), SyncSettings{});
  EXPECT_TRUE(qel::list_folder_records().empty());
  ASSERT_TRUE(qel::save_folder_record(folder("a"), failed(1)).has_value());
  EXPECT_EQ(read_text(qel::settings_backup_path(file())), before);
  EXPECT_EQ(read_text(file()),
            "{\n  \"folders\": {\n" + folder_entry(json_key("a"), 1) + "\n  },\n  \"sync\": {}\n}");
}

TEST_F(FolderRecord, KeyIsOnePerTreeHoweverItIsNamed) {
  fs::create_directories(folder("a"));
  const std::string key_a = key("a");
  EXPECT_EQ(key_a, key_form(folder("a")));
  EXPECT_EQ(qel::folder_key(folder("a") / ""), key_a);
  EXPECT_EQ(qel::folder_key(folder("a") / "." / ".." / "a"), key_a);
  EXPECT_EQ(qel::folder_key(folder("gone") / ".." / "a"), key_a);
  // A folder that is not there (moved away) keeps the key it had.
  EXPECT_EQ(qel::folder_key(folder("gone") / ""), key_form(folder("gone")));
#if !defined(_WIN32)
  fs::create_directory_symlink(folder("a"), folder("link"));
  EXPECT_EQ(qel::folder_key(folder("link")), key_a);
#endif  // !defined(_WIN32)
}

struct UrlCase {
  std::string_view name, url, stored;
};

constexpr UrlCase kUrlCases[] = {
    {"https_user_password", "https://me:secret@example.invalid/r.git",
     "https://example.invalid/r.git"},
    {"https_token", "https://ghp_token@example.invalid:8443/r.git",
     "https://example.invalid:8443/r.git"},
    {"at_in_password", "http://me:p@ss@example.invalid/r", "http://example.invalid/r"},
    {"at_in_path_only", "https://example.invalid/a@b", "https://example.invalid/a@b"},
    {"ssh_user_kept", "ssh://git@example.invalid/r.git", "ssh://git@example.invalid/r.git"},
    {"ssh_password", "ssh://git:pw@example.invalid/r.git", "ssh://example.invalid/r.git"},
    {"scp_like", "git@example.invalid:r.git", "git@example.invalid:r.git"},
    {"local_path", "/srv/git/r.git", "/srv/git/r.git"},
    {"file_url", "file:///srv/git/r.git", "file:///srv/git/r.git"},
};

class StoredUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(StoredUrl, CarriesNoCredentials) {
  EXPECT_EQ(qel::without_credentials(GetParam().url), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredUrl, testing::ValuesIn(kUrlCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(FolderRecord, OutcomeStoresTheUrlWithoutCredentialsInTheFolderOnly) {
  const qel::RecordTarget target{.slot = qel::RecordSlot{key("a")},
                                 .remote_url = "https://example.invalid/r.git"};
  ASSERT_TRUE(qel::record_outcome(qel::GitError{qel::Timeout{}}, qel::OutcomeRules{}, target));
  const SyncSettings a = qel::load_folder_record(folder("a"));
  EXPECT_EQ(a.remote_url, "https://example.invalid/r.git");
  EXPECT_EQ(a.consecutive_failures, 1U);
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
  EXPECT_EQ(qel::load_folder_record(folder("b")), SyncSettings{});
  ASSERT_TRUE(qel::record_outcome(std::nullopt, qel::OutcomeRules{}, target));
  EXPECT_EQ(qel::load_folder_record(folder("a")).consecutive_failures, 0U);
  EXPECT_TRUE(qel::success_changes_nothing(qel::load_folder_record(folder("a")), target));
}

// Two processes count failures in two folders' records of one file as fast
// as they can; the lock beside the file keeps every count of both.
TEST_F(FolderRecord, ConcurrentProcessesOnTwoFoldersLoseNoCount) {
  constexpr int kRounds = 50;
  std::vector<std::vector<std::string>> runs;
  for (const std::string_view name : {"a", "b"}) {
    runs.push_back({"folder", std::to_string(kRounds), qel::platform::path_to_utf8(folder(name))});
  }
  qel::testing::run_at_once(QEL_SYNC_RECORD_CHILD, runs);
  if (HasFatalFailure()) return;
  EXPECT_EQ(qel::load_folder_record(folder("a")).consecutive_failures,
            static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(qel::load_folder_record(folder("b")).consecutive_failures,
            static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
}

}  // namespace
