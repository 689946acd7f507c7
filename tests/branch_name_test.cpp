// is_valid_branch_name against git's own answer for the same names.
#include "common/branch_name.h"

#include <gtest/gtest.h>
#include <qel/git.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "support/scratch_env.h"

namespace {

// Each row feeds two checks: valid is what is_valid_branch_name must return, and valid ||
// refused_beyond_git is what git must answer. The row {"plus_name", "+main", false, true}
// therefore expects a refusal here and a yes from git.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string_view name;  // of the row
  std::string branch;
  bool valid;
  // git accepts these, but a fetch reads them as something else than a
  // branch: "+" forces a refspec, "@" is HEAD.
  bool refused_beyond_git = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case> kCases = {
    {"plain", "main", true},
    {"with_slashes", "feature/x/y", true},
    {"full_ref_name_is_a_branch_name_too", "refs/heads/main", true},
    {"non_ascii", "caf\xC3\xA9", true},
    {"at_inside", "a@b", true},
    {"at_then_text", "@x", true},
    {"head_as_a_component", "x/HEAD", true},
    {"dot_inside", "v1.2", true},
    {"lock_inside", "x.locked", true},
    {"hyphen_inside", "a-b", true},
    {"empty", "", false},
    {"head", "HEAD", false},
    {"leading_hyphen", "-b", false},
    {"option", "--upload-pack=touch x", false},
    {"double_dot", "a..b", false},
    {"at_brace", "a@{1}", false},
    {"upstream_shorthand", "@{u}", false},
    {"leading_dot", ".hidden", false},
    {"component_with_leading_dot", "a/.b", false},
    {"lock_suffix", "x.lock", false},
    {"component_with_lock_suffix", "x.lock/y", false},
    {"trailing_slash", "a/", false},
    {"leading_slash", "/a", false},
    {"trailing_dot", "a.", false},
    {"double_slash", "a//b", false},
    {"refspec", "main:refs/heads/keep", false},
    {"refspec_without_source", ":refs/heads/x", false},
    {"space", "a b", false},
    {"tab", "a\tb", false},
    {"line_feed", "a\nb", false},
    {"del", "a\x7F", false},
    {"tilde", "a~1", false},
    {"caret", "a^", false},
    {"question_mark", "a?", false},
    {"star", "a*", false},
    {"bracket", "a[b", false},
    {"backslash", "a\\b", false},
    {"forced_refspec", "+main:refs/heads/keep", false},
    {"plus_name", "+main", false, true},
    {"at_alone", "@", false, true},
};

class BranchName : public ::testing::TestWithParam<Case> {
 protected:
  /// git's answer: whether "check-ref-format --branch" accepts the name;
  /// nullopt when no git can be run. Asked outside any repository, where git
  /// expands no "@{-1}" and no "@" into the name of a checked-out branch.
  std::optional<bool> git_accepts(const std::string& branch) const {
    const std::vector<std::string> args{"-C", qel::platform::path_to_utf8(scratch_.path()),
                                        "check-ref-format", "--branch", branch};
    // The branch is one element of the argument list, so a name with spaces or a leading hyphen
    // reaches git as a single word.
    const auto done = qel::run_git(args, std::nullopt, std::chrono::minutes(1));
    if (done) return true;
    // Git ran and exited with a failure, which is its "no". Every other error counts as no answer.
    if (std::holds_alternative<qel::Nonzero>(done.error())) return false;
    return std::nullopt;
  }

  // Declared before ceiling_, whose initializer reads scratch_.path(); swapping the two would read
  // an unconstructed member.
  qel::testing::ScratchDir scratch_;
  qel::testing::EnvGuard ceiling_{"GIT_CEILING_DIRECTORIES",
                                  qel::platform::path_to_utf8(scratch_.path())};
};

TEST_P(BranchName, MatchesGitsRulesAndTheTwoAdditions) {
  const Case& c = GetParam();
  // Runs before git is asked, so the table is still checked on a machine without git.
  EXPECT_EQ(qel::is_valid_branch_name(c.branch), c.valid);
  const std::optional<bool> git = git_accepts(c.branch);
  if (!git) GTEST_SKIP() << "no git on PATH to compare with";
  // For "@" this is false || true, so git must accept it; for "a..b" it is false || false, so git
  // must refuse.
  EXPECT_EQ(*git, c.valid || c.refused_beyond_git) << "git's own answer";
}

INSTANTIATE_TEST_SUITE_P(Names, BranchName, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
