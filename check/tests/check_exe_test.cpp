// Proves that the check sync_works_without_upstream_tracking can fail: the
// scenario runs under a git wrapper that breaks one step, both inside this
// process and as the built check executable, and must report the right
// verdict and message and leave neither QEL_HOME nor a scratch directory
// changed behind.
#include <gtest/gtest.h>
#include <qel/git.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/sync_fixtures.h"
#include "harness/check_failure.h"
#include "support/fake_git.h"
#include "support/run_program.h"
#include "support/scratch_env.h"
#include "support/search_path.h"
#include "support/text_file.h"
#include "sync_no_upstream.h"

namespace qel::check {
namespace {

namespace fs = std::filesystem;
using qel::testing::EnvGuard;

// Must match byte for byte what the scenario writes to standard error when the git probe fails.
// Both scenario tests compare the whole stream with it, so any extra output fails them as well.
constexpr std::string_view kSkipLine =
    "skip sync_works_without_upstream_tracking: git not on PATH\n";

// ---- the record's verdicts ---------------------------------------------------

struct RecordCase {
  std::string_view name;
  std::uint32_t failures;
  std::optional<std::string> reason;
  std::optional<std::string_view> message;  // nullopt: passes
};

// Rows show up by name in failure reports and CTest.
void PrintTo(const RecordCase& row, std::ostream* out) { *out << row.name; }

// The messages are compared whole. The reason is escaped by diagnostic_form, so a quote in it
// appears as a backslash and a quote in the message. With a count of 3 the first verdict throws
// and the reason is shown only inside that message; the last row needs a count of 0 to get past it
// and reach the second verdict.
const RecordCase kRecordCases[] = {
    {"clean_record_passes", 0, std::nullopt, std::nullopt},
    {"counted_failure_shows_count_and_reason", 3, "nonzero: fatal: \"x\"",
     "assertion `left == right` failed: no-upstream pull must succeed (no failure recorded); "
     "reason=Some(\"nonzero: fatal: \\\"x\\\"\")\n  left: 3\n right: 0"},
    {"counted_failure_without_reason_shows_none", 1, std::nullopt,
     "assertion `left == right` failed: no-upstream pull must succeed (no failure recorded); "
     "reason=None\n  left: 1\n right: 0"},
    {"leftover_reason_fails", 0, "timeout", "assertion failed: s.last_failure_reason.is_none()"},
};

class RecordVerdict : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordVerdict, FailsOnAnyRecordedFailure) {
  SyncSettings s;
  s.consecutive_failures = GetParam().failures;
  s.last_failure_reason = GetParam().reason;
  // Stays empty when nothing is thrown, so one comparison covers both passing and failing rows.
  std::optional<std::string> message;
  try {
    check_no_failure_recorded(s);
  } catch (const CheckFailure& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message, GetParam().message);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scenario, RecordVerdict, ::testing::ValuesIn(kRecordCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- the scenario under a breaking git ------------------------------------

struct ScenarioCase {
  std::string_view name;
  // The controls of the fake git that wraps the real one; nullopt: no git.
  std::optional<std::vector<qel::testing::FakeControl>> wrapper;
  std::optional<std::string> message;  // nullopt: passes
};

void PrintTo(const ScenarioCase& row, std::ostream* out) { *out << row.name; }

// Builds the expected text with the same debug_form call the scenario uses, so these cases pin
// which error the pull returns and not how the engine words it. The argument must equal the
// injected standard error text, final newline included.
std::string pull_failure(std::string_view stderr_text) {
  return "pull_branch must succeed without upstream tracking (Pitfall 4): " +
         debug_form(GitError{Nonzero{std::string(stderr_text)}});
}

// The engine's and the fixtures' commands all start "-C <dir>", so the fake
// git's controls for a subcommand ("FETCH_") or for a subcommand and its first
// argument ("REBASE_X_" for `rebase -X theirs ...`) reach exactly that step.
const ScenarioCase kScenarioCases[] = {
    {"real_git_passes", std::vector<qel::testing::FakeControl>{}, std::nullopt},
    {"no_git_skips_and_passes", std::nullopt, std::nullopt},
    {"other_default_branch_is_used_throughout",
     std::vector<qel::testing::FakeControl>{{"MATCH", "--initial-branch"},
                                            {"MATCH_EXIT", "129"},
                                            {"INIT_REAL_CONFIG", "init.defaultBranch=trunk"}},
     std::nullopt},
    {"unset_upstream_leaving_the_upstream_fails_the_precondition",
     std::vector<qel::testing::FakeControl>{{"BRANCH_UNSET_UPSTREAM_EXIT", "0"}},
     "precondition: worktree must have NO upstream tracking after --unset-upstream"},
    {"failing_fetch_fails_the_pull",
     std::vector<qel::testing::FakeControl>{{"FETCH_STDERR", "fatal: injected fetch failure\n"},
                                            {"FETCH_EXIT", "128"}},
     pull_failure("fatal: injected fetch failure\n")},
    {"failing_rebase_fails_the_pull",
     std::vector<qel::testing::FakeControl>{{"REBASE_X_STDERR", "fatal: injected rebase failure\n"},
                                            {"REBASE_X_EXIT", "1"}},
     pull_failure("fatal: injected rebase failure\n")},
    {"rebase_that_changes_nothing_fails_the_content_check",
     std::vector<qel::testing::FakeControl>{{"REBASE_EXIT", "0"}},
     "assertion `left == right` failed: pull_branch must have fetched + rebased the remote's newer "
     "commit without upstream tracking (Pitfall 4)\n  left: \"seed\\n\"\n right: \"seed v2\\n\""},
};

// Each case runs with a private temporary-files directory and a PATH whose
// git is the case's wrapper, which logs the QEL_HOME every git child sees.
class ScenarioTest : public ::testing::TestWithParam<ScenarioCase> {
 protected:
  // dir_ already exists when this runs, so it was made outside tmp_. After the redirection below,
  // tmp_ receives only the scratch directories of the scenario, which is what lets the tests
  // demand that it ends up empty.
  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    if (GetParam().wrapper) {
      // Looked up before the wrapper is installed, while the search path still leads to the real
      // git that the wrapper needs.
      const auto real_git = qel::testing::find_on_path("git");
      if (!real_git) GTEST_SKIP() << "git not on PATH";
      std::vector<qel::testing::FakeControl> controls{{"ENV_LOG", platform::path_to_utf8(log_)},
                                                      {"ENV_LOG_NAME", "QEL_HOME"}};
      // An empty control list still gets the logging controls: real_git_passes runs through a
      // wrapper that only logs, whereas nullopt means that no git can be found.
      controls.insert(controls.end(), GetParam().wrapper->begin(), GetParam().wrapper->end());
      wrapper_.emplace(bin_, *real_git, controls);
    } else {
      // The search path is now just the empty bin_ directory, so the probe cannot start git and
      // the scenario takes its skip path.
      path_.emplace("PATH", platform::path_to_utf8(bin_));
    }
    tmpdir_.emplace(qel::testing::kTempDirVariable, platform::path_to_utf8(tmp_));
  }

  // Every git child saw `before` for the availability probe, then the
  // scratch directory, made in the private temporary-files directory.
  void expect_git_saw_override(std::string_view before) const {
    // One line per git start. Without a wrapper nothing writes the log, and the text must then
    // come back empty.
    std::istringstream lines(qel::testing::read_text(log_));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    if (!GetParam().wrapper) {
      EXPECT_TRUE(seen.empty());
      return;
    }
    // Guards the uses of front() and seen[1] below. The first entry is the probe, which runs
    // before the override exists; the later ones come from the fixtures and the engine.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), before);
    const std::string scratch_prefix = platform::path_to_utf8(tmp_ / "qel-test-");
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].starts_with(scratch_prefix)) << "git child " << i << " saw " << seen[i];
      // Equality with the first overridden value shows that a single scratch directory served the
      // whole run.
      EXPECT_EQ(seen[i], seen[1]);
    }
  }

  // Declared first because the paths below are built from it, and destroyed last, after the guards
  // and the wrapper have ended.
  ScratchDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "qel-home-seen-by-git.log";
  std::optional<EnvGuard> path_;
  std::optional<qel::testing::GitWrapper> wrapper_;
  std::optional<EnvGuard> tmpdir_;
};

TEST_P(ScenarioTest, InProcessStopsWithTheMessageAndRestoresQelHome) {
  // Two passes, because the override ends differently in each: it removes the variable if it was
  // unset before and otherwise writes the old text back.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>("/before/qel home")}) {
    SCOPED_TRACE(before ? "QEL_HOME set before" : "QEL_HOME unset before");
    const EnvGuard home("QEL_HOME", before);
    ::testing::internal::CaptureStderr();
    std::optional<std::string> message;
    try {
      sync_works_without_upstream_tracking();
    } catch (const CheckFailure& failure) {
      message = failure.what();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, GetParam().message);
    EXPECT_EQ(err, GetParam().wrapper ? "" : kSkipLine);
    if (before) {
      EXPECT_EQ(platform::get_env("QEL_HOME"), *before);
    } else {
      // Demands the Unset error itself, so a value left behind fails here, even an empty one.
      EXPECT_EQ(platform::get_env("QEL_HOME"), std::unexpected(platform::EnvError::Unset));
    }
    // Holds for failing cases too: the exception has left the scenario by now, and unwinding has
    // ended its scratch directory.
    EXPECT_TRUE(qel::testing::is_empty_dir(tmp_)) << "a scratch directory was left in " << tmp_;
    expect_git_saw_override(before.value_or("<unset>"));
    // The next pass needs a log of its own; otherwise its first entry would still be "<unset>"
    // from this pass and not "/before/qel home". Removing a log that was never written is not an
    // error.
    fs::remove(log_);
  }
}

TEST_P(ScenarioTest, CheckExecutableReportsTheVerdictAndMessage) {
  const EnvGuard home("QEL_HOME", "/before/qel home");
  // The child process inherits the variables set by the guards, so it meets the same wrapper,
  // temporary directory and QEL_HOME as the in-process run.
  const auto result = qel::testing::run_program(QEL_SYNC_NO_UPSTREAM, {});
  const bool passes = !GetParam().message;
  EXPECT_EQ(result.code == 0, passes) << result.stdout_bytes;
  // The suite name given by Kind::Integration, a dot, and the registered name.
  const std::string test_line = "integration.sync_works_without_upstream_tracking";
  EXPECT_NE(result.stdout_bytes.find((passes ? "[       OK ] " : "[  FAILED  ] ") + test_line),
            std::string::npos)
      << result.stdout_bytes;
  if (GetParam().message) {
    // The line breaks on both sides pin the message as whole lines directly after GoogleTest's
    // failure heading, with no text added before or after it.
    EXPECT_NE(result.stdout_bytes.find("Failure\n" + *GetParam().message + "\n"), std::string::npos)
        << result.stdout_bytes;
  }
  EXPECT_EQ(result.stderr_bytes, GetParam().wrapper ? "" : kSkipLine);
  EXPECT_TRUE(qel::testing::is_empty_dir(tmp_)) << "a scratch directory was left in " << tmp_;
  expect_git_saw_override("/before/qel home");
}

INSTANTIATE_TEST_SUITE_P(Scenario, ScenarioTest, ::testing::ValuesIn(kScenarioCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The exact comparison also proves that listing prints nothing else and registers no second check.
TEST(CheckExecutable, ListsItsOneCheck) {
  const auto result = qel::testing::run_program(QEL_SYNC_NO_UPSTREAM, {"--gtest_list_tests"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.stdout_bytes, "integration.\n  sync_works_without_upstream_tracking\n");
}

}  // namespace
}  // namespace qel::check
