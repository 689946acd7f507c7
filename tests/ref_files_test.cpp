// The watch's tracking ref read from git's files without starting git: the
// same answer as `git rev-parse` wherever it reads, and git asked wherever
// the files do not say it all.
#include "common/ref_files.h"

#include <gtest/gtest.h>
#include <qel/git.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "support/git_sandbox.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::platform::path_to_utf8;

// Serves both as the ref name given to git and as the path of the loose file below ".git".
constexpr const char* kRef = "refs/remotes/origin/main";

// Runs git in the given directory and returns its output. A failure throws, so a setup step that
// did not work ends the test there instead of leaving a wrong repository to be read. args must not
// be empty, since the message names its first entry.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", path_to_utf8(dir)};
  all.insert(all.end(), args.begin(), args.end());
  auto done = qel::run_git(all, std::nullopt, 2min);
  if (!done) throw std::runtime_error("git " + args.front() + ": " + qel::debug_form(done.error()));
  return *done;
}

// How the case leaves the tracking ref before it is read.
enum class Setup {
  Loose,            // written by update-ref: a file of its own
  Packed,           // then moved into packed-refs
  LooseOverPacked,  // packed, then moved on: the newer loose file counts
  NeverMade,        // no ref, no packed-refs
  NotAmongPacked,   // packed-refs holds "main-old" and others, not this one
  Symbolic,         // "ref: refs/remotes/origin/other"
  LinkedWorktree,   // read from a worktree whose ".git" is a file
  Reftable,         // a reftable folder beside the files
};

// Which alternative of RefRead must come back: SameAsGit stands for RefOid, Missing for RefMissing
// and AskGit for RefAskGit.
enum class Expect { SameAsGit, Missing, AskGit };

struct Case {
  const char* name;
  Setup setup;
  Expect expect;
};

// clang-format off
const Case kCases[] = {
    {"loose_file", Setup::Loose, Expect::SameAsGit},
    {"packed_line", Setup::Packed, Expect::SameAsGit},
    {"loose_file_over_a_stale_packed_line", Setup::LooseOverPacked, Expect::SameAsGit},
    {"never_fetched", Setup::NeverMade, Expect::Missing},
    {"absent_from_packed_refs", Setup::NotAmongPacked, Expect::Missing},
    {"symbolic_ref_is_left_to_git", Setup::Symbolic, Expect::AskGit},
    {"linked_worktree_is_left_to_git", Setup::LinkedWorktree, Expect::AskGit},
    {"reftable_is_left_to_git", Setup::Reftable, Expect::AskGit},
};
// clang-format on

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TreeRefRead : public ::testing::TestWithParam<Case> {};

TEST_P(TreeRefRead, AgreesWithGitOrLeavesItToGit) {
  const Case& c = GetParam();
  if (!qel::run_git(std::vector<std::string>{"--version"}, std::nullopt, 1min)) {
    GTEST_SKIP() << "no git on PATH";
  }
  const qel::testing::ScratchDir scratch;
  const fs::path& root = scratch.path();
  const qel::testing::GitSandbox sandbox(root);
  // git needs a name and an email to make the commits and the annotated tag below.
  qel::testing::write_text(root / "gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  const fs::path tree = root / "tree";
  git(root, {"init", "--quiet", "-b", "main", path_to_utf8(tree)});
  git(tree, {"commit", "--quiet", "--allow-empty", "-m", "first"});
  const std::string first = git(tree, {"rev-parse", "HEAD"});
  // A second commit gives two different ids, so a stale value can be told from the current one.
  // Both commits are empty because only their ids matter.
  git(tree, {"commit", "--quiet", "--allow-empty", "-m", "second"});
  const std::string second = git(tree, {"rev-parse", "HEAD"});

  // Where the ref is read from; only the linked worktree case moves it away from the main tree.
  fs::path read_in = tree;
  switch (c.setup) {
    case Setup::Loose: git(tree, {"update-ref", kRef, first}); break;
    case Setup::Packed:
      git(tree, {"update-ref", kRef, first});
      git(tree, {"pack-refs", "--all"});
      break;
    case Setup::LooseOverPacked:
      git(tree, {"update-ref", kRef, first});
      git(tree, {"pack-refs", "--all"});
      // Packing removed the loose file, so this writes a new one holding second while packed-refs
      // still says first. A reader that looked in packed-refs first would return the wrong id.
      git(tree, {"update-ref", kRef, second});
      break;
    case Setup::NeverMade: break;
    case Setup::NotAmongPacked:
      git(tree, {"update-ref", "refs/remotes/origin/main-old", first});
      // One neighbour is longer than the wanted name and one is shorter, so matching only a prefix
      // in either direction would wrongly find a ref.
      git(tree, {"update-ref", "refs/remotes/origin/mai", first});
      git(tree, {"tag", "-a", "-m", "t", "v1", first});  // a peeled "^" line
      git(tree, {"pack-refs", "--all"});
      break;
    case Setup::Symbolic:
      git(tree, {"update-ref", "refs/remotes/origin/other", second});
      git(tree, {"symbolic-ref", kRef, "refs/remotes/origin/other"});
      break;
    case Setup::LinkedWorktree:
      git(tree, {"update-ref", kRef, first});
      // The new worktree's ".git" is a file pointing into the main repository, and the tracking
      // ref stays in the main repository's ".git".
      git(tree, {"worktree", "add", "--quiet", "-b", "side", path_to_utf8(root / "linked")});
      read_in = root / "linked";
      break;
    case Setup::Reftable:
      git(tree, {"update-ref", kRef, first});
      // The folder is empty and the loose ref beside it is still valid, so its mere presence has
      // to turn the answer into AskGit.
      fs::create_directories(tree / ".git" / "reftable");
      break;
  }
  // Makes sure no loose file is left that could answer in place of packed-refs, which would let
  // these two cases pass without testing it.
  if (c.setup == Setup::Packed || c.setup == Setup::NotAmongPacked) {
    ASSERT_FALSE(fs::exists(tree / ".git" / kRef));
  }

  const qel::RefRead read = qel::read_tree_ref(read_in, kRef);
  switch (c.expect) {
    case Expect::SameAsGit: {
      const auto* oid = std::get_if<qel::RefOid>(&read);
      // Stops the test here when another alternative came back, because the lines below
      // dereference the pointer.
      ASSERT_NE(oid, nullptr) << "index " << read.index();
      EXPECT_EQ(oid->oid, git(read_in, {"rev-parse", "--verify", kRef}));
      // Comparing with the known commit as well pins down which id is right: second when a loose
      // file overrides the packed line, first in the other SameAsGit cases.
      EXPECT_EQ(oid->oid, c.setup == Setup::LooseOverPacked ? second : first);
      break;
    }
    case Expect::Missing:
      EXPECT_TRUE(std::holds_alternative<qel::RefMissing>(read)) << "index " << read.index();
      // Confirms that git finds no such ref either. It calls run_git directly because failure is
      // the expected result and the git helper would throw on it.
      EXPECT_FALSE(qel::run_git(std::vector<std::string>{"-C", path_to_utf8(read_in), "rev-parse",
                                                         "--verify", "--quiet", kRef},
                                std::nullopt, 1min));
      break;
    case Expect::AskGit:
      EXPECT_TRUE(std::holds_alternative<qel::RefAskGit>(read)) << "index " << read.index();
      break;
  }
}

// GoogleTest builds the test names from this, so the names in kCases must be unique and use only
// letters, digits and underscores.
[[nodiscard]] std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeRefRead, ::testing::ValuesIn(kCases), case_name);

}  // namespace
