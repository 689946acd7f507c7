// The rebase markers that the recovery looks for, on the file system alone.
#include "common/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::write_text;

std::string text(const fs::path& path) { return qel::platform::path_to_utf8(path); }

// gitfile_rebase_pending on its own: only the file system, no git.
struct GitFileCase {
  std::string name;
  std::string content;  // "@" stands for the git directory's absolute path
  // Each entry is created inside the git directory before the check: a plain name as a folder, a
  // name ending in ":file" as an empty file.
  std::vector<std::string> markers;
  bool pending;
};

void PrintTo(const GitFileCase& c, std::ostream* out) { *out << c.name; }

// Most rows that expect false still plant "rebase-merge", so the answer must come from how the
// text is read and not from a missing marker. In "second_line_names_it" the first line expands to
// a "gd-elsewhere" that is never created, so only the second line can lead to the marker.
const std::vector<GitFileCase> kGitFileCases = {
    {"rebase_merge", "gitdir: @\n", {"rebase-merge"}, true},
    {"rebase_apply", "gitdir: @\n", {"rebase-apply"}, true},
    {"no_marker", "gitdir: @\n", {}, false},
    {"marker_that_is_a_file", "gitdir: @\n", {"rebase-apply:file"}, true},
    {"no_final_line_feed", "gitdir: @", {"rebase-merge"}, true},
    {"blanks_crlf_and_no_space", "  \tgitdir:@  \r\n", {"rebase-merge"}, true},
    {"unicode_white_space_around", "\u00a0gitdir:\u2003@\u3000\n", {"rebase-merge"}, true},
    {"second_line_names_it", "gitdir: @-elsewhere\ngitdir: @\n", {"rebase-apply"}, true},
    {"other_lines_skipped", "# made by hand\nworktree: x\ngitdir: @\n", {"rebase-merge"}, true},
    {"capital_prefix", "GITDIR: @\n", {"rebase-merge"}, false},
    {"mixed_case_prefix", "GitDir: @\n", {"rebase-merge"}, false},
    {"prefix_not_at_line_start", "x gitdir: @\n", {"rebase-merge"}, false},
    {"empty_file", "", {"rebase-merge"}, false},
    {"invalid_utf8", "gitdir: @\n\xff\n", {"rebase-merge"}, false},
    {"relative_path_from_the_working_tree", "gitdir: ../gd\n", {"rebase-merge"}, true},
};

class GitFilePending : public ::testing::TestWithParam<GitFileCase> {};

TEST_P(GitFilePending, FollowsGitdirLines) {
  const GitFileCase& c = GetParam();
  const qel::testing::ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  // A sibling of the tree, so that "../gd" in the relative row reaches it only when resolved from
  // the tree, not from the process's current directory.
  const fs::path git_dir = scratch.path() / "gd";
  fs::create_directories(tree);
  fs::create_directories(git_dir);
  for (const auto& marker : c.markers) {
    if (marker.ends_with(":file")) {
      // The suffix ":file" is five characters long: "rebase-apply:file" has 17, so the first 12
      // are kept and the file is named "rebase-apply".
      write_text(git_dir / marker.substr(0, marker.size() - 5), "");
    } else {
      fs::create_directories(git_dir / marker);
    }
  }
  std::string content = c.content;
  for (auto at = content.find('@'); at != std::string::npos; at = content.find('@', at)) {
    content.replace(at, 1, text(git_dir));
    // Steps over the path just inserted. An "@" within the scratch path itself would otherwise be
    // found again and expanded without end.
    at += text(git_dir).size();
  }
  write_text(tree / ".git", content);

  EXPECT_EQ(qel::gitfile_rebase_pending(tree), c.pending);
}

INSTANTIATE_TEST_SUITE_P(GitFiles, GitFilePending, ::testing::ValuesIn(kGitFileCases),
                         [](const auto& row) { return row.param.name; });

TEST(GitFilePendingWithoutFile, IsNoForAMissingEntryOrADirectory) {
  const qel::testing::ScratchDir scratch;
  EXPECT_FALSE(qel::gitfile_rebase_pending(scratch.path()));
  // The marker is real and sits where an ordinary repository keeps it, so a false answer here can
  // only come from ".git" being a directory. The call before it covers no ".git" at all.
  fs::create_directories(scratch.path() / ".git" / "rebase-merge");
  EXPECT_FALSE(qel::gitfile_rebase_pending(scratch.path()))
      << "a .git directory is not a .git file";
}

}  // namespace
