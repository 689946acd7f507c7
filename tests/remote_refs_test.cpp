// Which origins a watch may watch on this machine: a bare or non-bare
// repository named by path (absolute or relative) or file:// URL, and none
// that is reached through another program or keeps its refs elsewhere.
#include <gtest/gtest.h>
#include <qel/git.h>
#include <qel/remote_refs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/git_sandbox.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::platform::path_to_utf8;

// Turns a failed set-up command into an exception, so a case stops at the step that broke instead
// of testing a half-built repository.
void git(const std::vector<std::string>& args) {
  auto done = qel::run_git(args, std::nullopt, 2min);
  if (!done) throw std::runtime_error("git " + args.front() + ": " + qel::debug_form(done.error()));
}

// Where origin points, as the case writes its URL.
enum class Url { Path, Relative, FileUrl, Scp, Https, Missing };

// One row of the table; `remote` goes into the URL of every form but Missing, which uses a path
// nothing was created at.
struct Case {
  const char* name;
  Url url;
  const char* remote;   // below the scratch root: "bare.git", "work" (non-bare), "linked"
  const char* git_dir;  // expected, below the scratch root; nullptr: none
};

// clang-format off
const Case kCases[] = {
    {"bare_by_path", Url::Path, "bare.git", "bare.git"},
    {"bare_by_relative_path", Url::Relative, "bare.git", "bare.git"},
    {"bare_by_file_url", Url::FileUrl, "bare.git", "bare.git"},
    {"working_tree_by_path", Url::Path, "work", "work/.git"},
    {"worktree_is_left_to_the_transport", Url::Path, "linked", nullptr},
    {"scp_form_is_elsewhere", Url::Scp, "bare.git", nullptr},
    {"https_is_elsewhere", Url::Https, "bare.git", nullptr},
    {"missing_repository", Url::Missing, "bare.git", nullptr},
};
// clang-format on

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LocalRemoteRefs : public ::testing::TestWithParam<Case> {};

// Each case builds all its repositories afresh, points origin of `tree` at one of them, and
// compares what local_remote_refs finds with the row.
TEST_P(LocalRemoteRefs, FindsTheRefFoldersOfRepositoriesOnThisMachineOnly) {
  const Case& c = GetParam();
  if (!qel::run_git(std::vector<std::string>{"--version"}, std::nullopt, 1min)) {
    GTEST_SKIP() << "no git on PATH";
  }
  const qel::testing::ScratchDir scratch;
  const fs::path& root = scratch.path();
  const qel::testing::GitSandbox sandbox(root);
  qel::testing::write_text(root / "gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  git({"init", "--quiet", "--bare", path_to_utf8(root / "bare.git")});
  git({"init", "--quiet", path_to_utf8(root / "work")});
  // The new branch of the worktree below needs a commit to start from; --allow-empty makes one
  // without any file.
  git({"-C", path_to_utf8(root / "work"), "commit", "--quiet", "--allow-empty", "-m", "first"});
  // A linked worktree has a `.git` file instead of a directory, and its branches live in the
  // repository it was added from.
  git({"-C", path_to_utf8(root / "work"), "worktree", "add", "--quiet", "-b", "side",
       path_to_utf8(root / "linked")});
  const fs::path tree = root / "tree";
  git({"init", "--quiet", path_to_utf8(tree)});

  const fs::path remote = root / c.remote;
  std::string generic = path_to_utf8(remote);
  // URLs take forward slashes, while a Windows path may come with backslashes.
  std::ranges::replace(generic, '\\', '/');
  std::string url;
  switch (c.url) {
    case Url::Path: url = path_to_utf8(remote); break;
    // Relative to `tree`, which sits directly under the root: "../bare.git" from root/tree is
    // root/bare.git.
    case Url::Relative: url = "../" + std::string(c.remote); break;
    case Url::FileUrl:
      url = "file://" + (generic.starts_with("/") ? "" : std::string("/")) + generic;
      break;
    case Url::Scp: url = "host.example:" + std::string(c.remote); break;
    case Url::Https: url = "https://host.example/" + std::string(c.remote); break;
    case Url::Missing: url = path_to_utf8(root / "nothing-here.git"); break;
  }
  // This only records the URL and contacts nothing, so the unreachable and missing origins can be
  // set up too.
  git({"-C", path_to_utf8(tree), "remote", "add", "origin", url});

  const auto refs = qel::local_remote_refs(tree, 30s);
  if (c.git_dir == nullptr) {
    EXPECT_FALSE(refs.has_value()) << (refs ? path_to_utf8(refs->git_dir) : "");
    return;
  }
  // Stops here when empty, because the checks below dereference `refs`.
  ASSERT_TRUE(refs.has_value()) << url;
  // Compares the directories themselves, not their spelling, so a result written as
  // "tree/../bare.git" would still match.
  EXPECT_TRUE(fs::equivalent(refs->git_dir, root / c.git_dir)) << path_to_utf8(refs->git_dir);
  EXPECT_TRUE(fs::equivalent(refs->heads, root / c.git_dir / "refs" / "heads"))
      << path_to_utf8(refs->heads);
}

// GoogleTest takes only letters, digits and underscores here, and each name must be unique.
[[nodiscard]] std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalRemoteRefs, ::testing::ValuesIn(kCases), case_name);

}  // namespace
