// Editors' litter through `qel sync` with the real git: never committed, new
// or in a subfolder, unless --include-temp; tracked files of such names keep
// being synced.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "git_trees.h"
#include "platform/file.h"
#include "qel_process.h"

namespace qel::cli_test {
namespace {

// One name per pattern of the list, at the top and in a subfolder.
const std::vector<std::string> kLitter{".notes.md.swp", "sub/.notes.md.swo", "4913",
                                       "notes.md~",     "sub/.#notes.md",    "#notes.md#",
                                       ".~lock.a.odt#", "~$report.docx",     "sub/.DS_Store",
                                       "Thumbs.db",     "desktop.ini",       "sub/Desktop.ini"};

struct Case {
  const char* name;
  bool include_temp;
};

const Case kCases[] = {{"left_out", false}, {"included", true}};

class LitterSync : public ::testing::TestWithParam<Case> {};

[[nodiscard]] std::vector<std::string> remote_files(const GitTrees& trees) {
  std::istringstream lines(trees.git(trees.remote(), {"ls-tree", "-r", "--name-only", "main"}));
  std::vector<std::string> files;
  for (std::string line; std::getline(lines, line);) files.push_back(line);
  return files;
}

TEST_P(LitterSync, CommitsLitterOnlyWhenAsked) {
  if (!git_available()) GTEST_SKIP() << "no git on PATH";
  const GitTrees trees;
  // A backup file committed before: it stays tracked, and its edits synced.
  trees.write("kept~", "one\n");
  trees.git(trees.work(), {"add", "kept~"});
  trees.git(trees.work(), {"commit", "-q", "-m", "kept"});
  trees.write("kept~", "two\n");
  std::filesystem::create_directories(trees.work() / "sub");
  for (const auto& name : kLitter) trees.write(name, "litter\n");
  trees.write("sub/notes.md", "notes\n");

  std::vector<std::string> args{"--home", platform::path_to_utf8(trees.home()), "sync"};
  if (GetParam().include_temp) args.emplace_back("--include-temp");
  args.push_back(platform::path_to_utf8(trees.work()));
  const Ran ran = run_qel(args);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;

  const auto files = remote_files(trees);
  const auto has = [&](const std::string& name) { return std::ranges::count(files, name) == 1; };
  EXPECT_TRUE(has("sub/notes.md"));
  EXPECT_TRUE(has("kept~"));
  EXPECT_EQ(trees.git(trees.remote(), {"show", "main:kept~"}), "two");
  for (const auto& name : kLitter) EXPECT_EQ(has(name), GetParam().include_temp) << name;
}

[[nodiscard]] std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LitterSync, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace qel::cli_test
