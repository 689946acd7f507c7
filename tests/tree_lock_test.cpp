// find_git_dir and lock_tree on scratch directories: no git runs.
#include "common/tree_lock.h"

#include <gtest/gtest.h>
#include <qel/sync.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/recovery.h"
#include "platform/file.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::write_text;

// The tree is "<scratch>/tree", a separate git directory "<scratch>/gd".
struct GitDirCase {
  std::string name;
  std::optional<std::string> git_file;  // nullopt: ".git" is a directory; "@": gd's absolute path
  // Compared as a path without normalising, so "tree/../gd" demands that the ".." from the file is
  // kept. nullopt means that no directory may be found.
  std::optional<std::string> expected;  // relative to the scratch directory
};

void PrintTo(const GitDirCase& c, std::ostream* out) { *out << c.name; }

// The first "gitdir:" line decides alone: "@-missing" becomes a path that does not exist, and the
// valid line after it is not tried. Other lines before it are skipped, but a byte that is not
// UTF-8 spoils the file even after a good line.
const std::vector<GitDirCase> kGitDirCases = {
    {"git_directory", std::nullopt, "tree/.git"},
    {"git_file_absolute", "gitdir: @\n", "gd"},
    {"git_file_relative_to_the_tree", "gitdir: ../gd\n", "tree/../gd"},
    {"git_file_blanks_and_crlf", " gitdir:@ \r\n", "gd"},
    {"first_gitdir_line_counts", "# note\ngitdir: @\ngitdir: @-other\n", "gd"},
    {"first_gitdir_line_names_nothing", "gitdir: @-missing\ngitdir: @\n", std::nullopt},
    {"no_gitdir_line", "worktree: x\n", std::nullopt},
    {"capital_prefix", "GITDIR: @\n", std::nullopt},
    {"empty_path", "gitdir:\n", std::nullopt},
    {"not_utf8", "gitdir: @\n\xFF\n", std::nullopt},
    {"empty_file", "", std::nullopt},
};

class FindGitDir : public ::testing::TestWithParam<GitDirCase> {
 protected:
  // gtest builds a new fixture for each test, so each row starts with an empty directory.
  qel::testing::ScratchDir scratch_;
};

TEST_P(FindGitDir, FollowsTheGitEntry) {
  const GitDirCase& c = GetParam();
  const fs::path tree = scratch_.path() / "tree";
  fs::create_directories(tree);
  // Made for every row, so a row that expects nothing fails to find it because of the ".git"
  // content, not because the directory is absent.
  fs::create_directories(scratch_.path() / "gd");
  if (c.git_file) {
    std::string content = *c.git_file;
    const std::string gd = qel::platform::path_to_utf8(scratch_.path() / "gd");
    for (auto at = content.find('@'); at != std::string::npos; at = content.find('@', at)) {
      content.replace(at, 1, gd);
      // Continues behind the inserted path; an "@" in that path would otherwise be replaced again
      // without end.
      at += gd.size();
    }
    write_text(tree / ".git", content);
  } else {
    fs::create_directories(tree / ".git");
  }

  const auto found = qel::find_git_dir(tree);

  if (c.expected) {
    // ASSERT leaves the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, scratch_.path() / *c.expected);
  } else {
    // The message is evaluated only on failure, and then found does hold a path.
    EXPECT_EQ(found, std::nullopt) << *found;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, FindGitDir, ::testing::ValuesIn(kGitDirCases),
                         [](const auto& row) { return row.param.name; });

class TreeLock : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tree_ / ".git"); }
  qel::testing::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  fs::path tree_ = scratch_.path() / "tree";
};

TEST_F(TreeLock, ASecondHolderIsBusyUntilTheFirstEnds) {
  {
    // The named result owns the lock, which lasts until the end of this block.
    const auto first = qel::lock_tree(tree_, 0ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->git_dir, tree_ / ".git");
    EXPECT_TRUE(fs::exists(tree_ / ".git" / qel::kTreeLockName));

    // The first holder cannot let go during these 20 ms, as it lives in this same thread, so the
    // wait must run out. It also shows that the lock excludes a second holder within one process.
    const auto second = qel::lock_tree(tree_, 20ms);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), qel::TreeLockError::Busy);
  }
  EXPECT_TRUE(qel::lock_tree(tree_, 0ms).has_value()) << "released with the first holder";
}

TEST_F(TreeLock, LinkedTreesOfOneRepositoryLockApart) {
  // A linked worktree's ".git" file names a git directory of its own.
  const fs::path linked = scratch_.path() / "linked";
  fs::create_directories(linked);
  // The directory named by the file must exist, or the linked tree would have nothing to lock.
  fs::create_directories(tree_ / ".git" / "worktrees" / "linked");
  write_text(linked / ".git", "gitdir: ../tree/.git/worktrees/linked\n");

  // Both results stay alive together, so the second call would be Busy if the trees shared one
  // lock.
  const auto main_lock = qel::lock_tree(tree_, 0ms);
  const auto linked_lock = qel::lock_tree(linked, 0ms);
  ASSERT_TRUE(main_lock.has_value());
  ASSERT_TRUE(linked_lock.has_value());
  EXPECT_EQ(linked_lock->git_dir, linked / "../tree/.git/worktrees/linked");
}

TEST_F(TreeLock, WithoutAGitDirectoryThereIsNothingToLock) {
  // This folder is never created; the error must differ from Busy, since waiting would not help.
  const auto none = qel::lock_tree(scratch_.path() / "elsewhere", 0ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), qel::TreeLockError::NoGitDir);
}

// git reads a few lines of a ".git" file; a larger one names nothing, and
// neither it nor a huge sparse one is read into memory.
TEST(GitFileBound, ALargerGitFileNamesNothing) {
  const qel::testing::ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  const fs::path gd = scratch.path() / "gd";
  fs::create_directories(tree);
  // A "rebase-merge" folder is git's mark of a rebase in progress, so gitfile_rebase_pending is
  // true only if it gets through to this directory.
  fs::create_directories(gd / "rebase-merge");
  std::string content = "gitdir: " + qel::platform::path_to_utf8(gd) + "\n";
  // Pads with line feeds to exactly the limit, leaving the "gitdir:" line intact as long as the
  // limit is longer than that line.
  content.resize(qel::kGitFileLimit, '\n');
  write_text(tree / ".git", content);
  EXPECT_EQ(qel::find_git_dir(tree), gd) << "a file of exactly the bound is read";
  EXPECT_TRUE(qel::gitfile_rebase_pending(tree));

  // One byte over the limit; the first line is still the same, so only the size can change the
  // answer.
  content += '\n';
  write_text(tree / ".git", content);
  EXPECT_EQ(qel::find_git_dir(tree), std::nullopt);
  EXPECT_FALSE(qel::gitfile_rebase_pending(tree));

  // Sparse: no terabyte is written. Some file systems (and wine) refuse the size.
  std::error_code error;
  // Grows the file to 2^40 bytes. The operand is widened first because shifting an int that far is
  // undefined, and the error_code overload reports a refusal without throwing.
  fs::resize_file(tree / ".git", std::uintmax_t{1} << 40, error);
  if (error) GTEST_SKIP() << "no sparse terabyte file here: " << error.message();
  EXPECT_EQ(qel::find_git_dir(tree), std::nullopt);
  EXPECT_FALSE(qel::gitfile_rebase_pending(tree));
}

}  // namespace
