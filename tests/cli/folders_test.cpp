// Many folders synced with one data directory: each keeps its own record.
#include <gtest/gtest.h>
#include <qel/folder_record.h>
#include <qel/settings_store.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git_trees.h"
#include "platform/file.h"
#include "qel_process.h"
#include "support/scratch_env.h"

namespace {

using qel::cli_test::git_available;
using qel::cli_test::GitTrees;
using qel::cli_test::run_qel;

class Folders : public testing::Test {
 protected:
  void SetUp() override {
    if (!git_available()) GTEST_SKIP() << "no git on PATH";
    for (int i = 1; i <= 5; ++i) {
      const auto dir = folder(i);
      trees_.git(trees_.root(), {"clone", "--quiet", qel::platform::path_to_utf8(trees_.remote()),
                                 qel::platform::path_to_utf8(dir)});
    }
    // f3's remote is gone; the others' are fine.
    trees_.git(folder(3), {"remote", "set-url", "origin",
                           "https://me:secret@127.0.0.1:1/" +
                               qel::platform::path_to_utf8(trees_.root()) + "/missing.git"});
  }
  [[nodiscard]] std::filesystem::path folder(int i) const {
    return trees_.root() / std::string("f").append(std::to_string(i));
  }
  [[nodiscard]] qel::cli_test::Ran qel(const std::string& command, int i,
                                       std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--home", qel::platform::path_to_utf8(trees_.home()), command,
                                  qel::platform::path_to_utf8(folder(i))};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_qel(args);
  }
  [[nodiscard]] qel::SyncSettings record(int i) const {
    const qel::testing::EnvGuard home("QEL_HOME", qel::platform::path_to_utf8(trees_.home()));
    return qel::load_folder_record(folder(i));
  }

  GitTrees trees_;
};

TEST_F(Folders, OneFailingFolderHoldsBackNoOtherAndAForcedSyncClearsOnlyItsOwn) {
  const auto failed = qel("sync", 3);
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  for (const int i : {4, 5, 1, 2}) {
    const auto ran = qel("sync", i, {"--json"});
    EXPECT_EQ(ran.code, 0) << "f" << i << ": " << ran.out << ran.err;
    const auto json = nlohmann::json::parse(ran.out);
    EXPECT_EQ(json["record"]["consecutive_failures"], 0) << ran.out;
    EXPECT_TRUE(json["record"]["last_failure_reason"].is_null()) << ran.out;
  }
  const qel::SyncSettings f3 = record(3);
  EXPECT_EQ(f3.consecutive_failures, 1U);
  ASSERT_TRUE(f3.remote_url.has_value());
  EXPECT_EQ(f3.remote_url->find("secret"), std::string::npos) << *f3.remote_url;
  EXPECT_EQ(f3.remote_url->find("me@"), std::string::npos) << *f3.remote_url;

  // f3 backs off; the others are due.
  EXPECT_EQ(qel("sync", 3).code, 75);
  const auto status1 = qel("status", 1, {"--json"});
  ASSERT_EQ(status1.code, 0) << status1.err;
  EXPECT_TRUE(nlohmann::json::parse(status1.out)["record"]["last_failure_reason"].is_null())
      << status1.out;
  const auto status3 = qel("status", 3, {"--json"});
  ASSERT_EQ(status3.code, 0) << status3.err;
  EXPECT_EQ(nlohmann::json::parse(status3.out)["record"]["consecutive_failures"], 1) << status3.out;

  // A forced sync of f1 leaves f3's failure in place.
  EXPECT_EQ(qel("sync", 1, {"--force"}).code, 0);
  EXPECT_EQ(record(3).consecutive_failures, 1U);
  EXPECT_EQ(record(1).remote_url, qel::platform::path_to_utf8(trees_.remote()));

  // Nothing went to the single record of an application.
  const qel::testing::EnvGuard home("QEL_HOME", qel::platform::path_to_utf8(trees_.home()));
  EXPECT_EQ(qel::load_sync_settings(), qel::SyncSettings{});
  EXPECT_EQ(qel::list_folder_records().size(), 5U);
}

TEST_F(Folders, ListedFoldersAreSyncedAndShownAndAMissingOneIsReported) {
  const std::string home = qel::platform::path_to_utf8(trees_.home());
  for (const int i : {1, 2, 3}) {
    const auto added =
        qel("add", i,
            i == 2 ? std::vector<std::string>{"--branch", "main"} : std::vector<std::string>{});
    ASSERT_EQ(added.code, 0) << added.err;
  }
  std::filesystem::rename(folder(2), trees_.root() / "moved");
  const auto listed = run_qel({"--home", home, "list", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const auto json = nlohmann::json::parse(listed.out);
  ASSERT_EQ(json["folders"].size(), 3U) << listed.out;
  EXPECT_EQ(json["folders"][0]["path"], qel::platform::path_to_utf8(folder(1)));
  EXPECT_TRUE(json["folders"][0]["branch"].is_null());
  EXPECT_EQ(json["folders"][1]["branch"], "main");
  EXPECT_EQ(json["folders"][1]["missing"], true);
  EXPECT_EQ(json["folders"][2]["missing"], false);

  // f3 fails, f2 is missing and skipped, f1 syncs.
  const auto synced = run_qel({"--home", home, "sync", "--all"});
  EXPECT_EQ(synced.code, 1) << synced.out << synced.err;
  EXPECT_NE(synced.err.find("missing, skipped"), std::string::npos) << synced.err;
  EXPECT_EQ(record(1).consecutive_failures, 0U);
  EXPECT_EQ(record(3).consecutive_failures, 1U);

  // Outside any repository, status shows every listed folder, one line each.
  qel::cli_test::Ran status;
  {
    // The child inherits the working directory: the scratch root is no repository.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(trees_.root());
    status = run_qel({"--home", home, "status"});
    std::filesystem::current_path(before);
  }
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(qel::platform::path_to_utf8(folder(2)) + ": missing"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("last failure: none"), std::string::npos) << status.out;

  ASSERT_EQ(qel("remove", 2).code, 0);
  EXPECT_EQ(qel("remove", 2).code, 3);  // no longer listed
  const auto after = run_qel({"--home", home, "list"});
  EXPECT_EQ(after.out.find("f2"), std::string::npos) << after.out;
}

}  // namespace
