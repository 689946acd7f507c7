// pull_branch and the stale-rebase recovery against real git repositories:
// a bare remote, a clone that pushes to it and the working clone that pulls.
#include <gtest/gtest.h>
#include <qel/git.h>
#include <qel/pull.h>
#include <qel/settings_store.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/recovery.h"
#include "common/run_marker.h"
#include "common/text.h"
#include "common/tree_lock.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/fake_git.h"
#include "support/fast_import.h"
#include "support/git_sandbox.h"
#include "support/limits.h"
#include "support/scratch_env.h"
#include "support/search_path.h"
#include "support/text_file.h"

namespace {

/// The git error of a pull that failed with one; nullptr otherwise.
const qel::GitError* git_error_of(const std::expected<void, qel::PullError>& pulled) {
  return pulled ? nullptr : std::get_if<qel::GitError>(&pulled.error());
}

namespace fs = std::filesystem;
using qel::platform::path_to_utf8;
using qel::testing::EnvGuard;
using qel::testing::FakeControl;
using qel::testing::read_text;
using qel::testing::ScratchDir;
using qel::testing::write_text;
using Call = std::vector<std::string>;

constexpr std::string_view kEmail = "qel-test@example.invalid";

/// The controls of the fake git that make it misbehave as `breakage` asks:
/// "REBASE_X" is the rebase with "-X", "REBASE_ABORT" its abort. Every call
/// they do not end goes to the real git.
std::vector<FakeControl> breakage_controls(std::string_view breakage) {
  if (breakage == "hang") return {{"REBASE_X_SLEEP_MS", "600000"}, {"REBASE_X_EXIT", "1"}};
  if (breakage == "repository-missing") {
    return {{"REBASE_X_STDERR", "remote: Repository not found.\nfatal: repository not found\n"},
            {"REBASE_X_EXIT", "128"}};
  }
  if (breakage == "slow-abort") {
    return {{"REBASE_ABORT_SLEEP_MS", "600000"}, {"REBASE_ABORT_EXIT", "1"}};
  }
  if (breakage == "failing-abort") {
    return {{"REBASE_ABORT_STDERR", "error: could not lock the index\n"},
            {"REBASE_ABORT_EXIT", "1"}};
  }
  // Nothing called git is left to start for the rebase after the fetch.
  if (breakage == "unspawnable-rebase") return {{"FETCH_VANISH", "1"}};
  return {};
}

/// A git command of the fixtures, with no limit to speak of; throws on failure.
std::string git(std::initializer_list<std::string> args) {
  auto done = qel::run_git(std::vector<std::string>(args), std::nullopt, std::chrono::minutes(2));
  if (!done) {
    std::string line;
    for (const auto& arg : args) line += " " + arg;
    throw std::runtime_error("git" + line + ": " + qel::debug_form(done.error()));
  }
  return *done;
}

std::string text(const fs::path& path) { return path_to_utf8(path); }

/// Scratch repositories, a private data directory and a git that knows no
/// configuration but the repositories' own. The remote's "main" holds two
/// commits, of ".gitignore" and "notes.txt"; "work" is the clone to pull.
/// The remote's commits are written into it directly (one git start each
/// time, where a clone that commits and pushes needs several, slow under wine).
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = qel::testing::find_on_path("git");
    if (!real) GTEST_SKIP() << "no git on PATH";
    real_git_ = *real;
    write_text(root() / "gitconfig", "");
    remote_ = root() / "remote.git";
    git({"init", "--bare", "--initial-branch=main", text(remote_)});
    import_into_remote(
        {{"ignore logs", {{".gitignore", "*.log\n"}}}, {"first", {{"notes.txt", "one\n"}}}},
        /*on_main=*/false);
    work_ = clone("work");
  }

  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }

  fs::path clone(std::string_view name, std::initializer_list<std::string> options = {}) {
    fs::path path = root() / name;
    // The engine's stash and rebase make commits too, so the clone carries
    // the identity in its own configuration.
    std::vector<std::string> args{"clone", "-c", "user.name=qel-test", "-c",
                                  "user.email=" + std::string(kEmail)};
    args.insert(args.end(), options);
    args.push_back(text(remote_));
    args.push_back(text(path));
    if (auto done = qel::run_git(args, std::nullopt, std::chrono::minutes(2)); !done) {
      throw std::runtime_error("clone: " + qel::debug_form(done.error()));
    }
    return path;
  }

  /// Commits `commits` on the remote's "main", on top of its tip unless
  /// `on_main` is false (the first is then a root commit).
  void import_into_remote(const std::vector<qel::testing::ImportedCommit>& commits,
                          bool on_main = true) {
    const auto stream = qel::testing::fast_import_stream(
        "refs/heads/main", commits,
        on_main ? std::optional<std::string>("refs/heads/main^0") : std::nullopt);
    const std::vector<std::string> args{"--git-dir=" + text(remote_), "fast-import", "--quiet"};
    if (auto done = qel::run_git(args, stream, std::chrono::minutes(2)); !done) {
      throw std::runtime_error("fast-import: " + qel::debug_form(done.error()));
    }
  }

  static void commit(const fs::path& repo, const std::string& file, std::string_view content,
                     const std::string& message) {
    write_text(repo / file, content);
    git({"-C", text(repo), "add", file});
    commit_staged(repo, message);
  }

  static void commit_staged(const fs::path& repo, const std::string& message) {
    git({"-C", text(repo), "-c", "user.email=" + std::string(kEmail), "-c", "user.name=qel-test",
         "commit", "-m", message});
  }

  /// A newer "notes.txt" on the remote, as a push from another clone leaves it.
  void push_remote_change(std::string_view content) {
    import_into_remote({{"remote change", {{"notes.txt", std::string(content)}}}});
  }

  /// Runs the pull with the fake git standing in for git, broken as asked.
  std::expected<void, qel::PullError> pull(
      std::string_view branch = "main", const std::optional<fs::path>& dir = std::nullopt,
      std::optional<std::string_view> breakage = std::nullopt) {
    auto controls = breakage_controls(breakage.value_or(""));
    controls.push_back({"LOG", text(log_)});
    const qel::testing::GitWrapper fake(probe_dir_.path(), real_git_, controls, true);
    return qel::pull_branch(branch, dir.value_or(work_), options_);
  }

  /// The git calls that the pulls made so far, each as its arguments.
  [[nodiscard]] std::vector<Call> calls() const {
    return qel::testing::fake_git_calls(read_text(log_));
  }

  [[nodiscard]] int count_calls(std::initializer_list<std::string> tail) const {
    int n = 0;
    for (const Call& call : calls()) {
      if (call.size() == tail.size() + 2 && std::equal(tail.begin(), tail.end(), call.begin() + 2))
        ++n;
    }
    return n;
  }

  [[nodiscard]] static int stash_entries(const fs::path& repo) {
    const std::string list = git({"-C", text(repo), "stash", "list"});
    return list.empty() ? 0 : static_cast<int>(std::count(list.begin(), list.end(), '\n')) + 1;
  }

  [[nodiscard]] Call command(const fs::path& dir, std::initializer_list<std::string> tail) const {
    Call call{"-C", text(dir)};
    call.insert(call.end(), tail);
    return call;
  }

  /// The calls of a stash with nothing to set aside: the stash read before
  /// and after it.
  [[nodiscard]] std::vector<Call> empty_stash_calls(const fs::path& dir) const {
    const Call read = command(dir, {"rev-parse", "--quiet", "--verify", "refs/stash"});
    return {read, command(dir, {"stash", "--include-untracked"}), read};
  }

  [[nodiscard]] bool settings_written() const {
    return fs::exists(root() / "home" / "settings.json");
  }

  /// A local edit of "notes.txt", committed as `subject`, that the remote
  /// deleted meanwhile: "-X theirs" cannot settle that, and git stops the
  /// rebase with its state in ".git".
  void make_unsettleable_conflict(const std::string& subject) {
    commit(work_, "notes.txt", "mine\n", subject);
    import_into_remote({{"remove notes", {}, {"notes.txt"}}});
  }

  /// The branch HEAD is on; empty when it is detached.
  [[nodiscard]] std::string head_branch() const {
    const auto name = qel::run_git(
        std::vector<std::string>{"-C", text(work_), "symbolic-ref", "--quiet", "--short", "HEAD"},
        std::nullopt, std::chrono::minutes(1));
    return name ? *name : std::string();
  }

  ScratchDir scratch_;
  qel::testing::GitSandbox sandbox_{scratch_.path()};
  // The fake git lives beside the test program rather than in the temporary
  // directory, which may be mounted without permission to run programs.
  ScratchDir probe_dir_{fs::current_path()};
  fs::path real_git_;
  fs::path log_ = scratch_.path() / "git-calls.log";
  fs::path remote_, work_;
  // Room for any machine, unless a test shortens the one it means to run out.
  qel::PullOptions options_ = qel::testing::generous_pull_options();
};

TEST_F(PullTest, BranchWithoutUpstreamTrackingIsBroughtUpToDate) {
  git({"-C", text(work_), "branch", "--unset-upstream"});
  push_remote_change("two\n");

  const auto pulled = pull();

  ASSERT_TRUE(pulled.has_value()) << qel::debug_form(pulled.error());
  EXPECT_EQ(read_text(work_ / "notes.txt"), "two\n");
  const auto settings = qel::load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, 0u);
  EXPECT_EQ(settings.last_failure_reason, std::nullopt);
  std::vector<Call> expected = empty_stash_calls(work_);
  expected.push_back(command(work_, {"fetch", "origin", "main"}));
  expected.push_back(command(work_, {"rebase", "-X", "theirs", "origin/main"}));
  EXPECT_EQ(calls(), expected);
}

TEST_F(PullTest, BranchMissingOnTheRemoteReturnsTheFetchErrorAndRecordsNothing) {
  qel::SyncSettings earlier;
  earlier.consecutive_failures = 2;
  earlier.last_failure_ts = "2025-01-01T00:00:00Z";
  earlier.last_failure_reason = "timeout";
  earlier.next_retry_after_ts = "2025-01-01T00:05:00Z";
  ASSERT_TRUE(qel::save_sync_settings(earlier).has_value());

  const auto pulled = pull("no-such-branch");

  ASSERT_FALSE(pulled.has_value());
  const auto* nonzero = std::get_if<qel::Nonzero>(git_error_of(pulled));
  ASSERT_NE(nonzero, nullptr) << qel::debug_form(pulled.error());
  EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos) << nonzero->stderr_text;
  EXPECT_EQ(qel::load_sync_settings(), earlier);
  std::vector<Call> expected = empty_stash_calls(work_);
  expected.push_back(command(work_, {"fetch", "origin", "no-such-branch"}));
  EXPECT_EQ(calls(), expected);
}

// The pull's stash comes back after every ending, and one it cannot apply
// cleanly stays, named; entries that were there before are never touched.
struct StashCase {
  std::string name;
  std::string branch;     // pulled
  bool edit_pulled_file;  // the local edit is of the file the remote changed
  bool earlier_stash;     // the user had a stash entry before the pull
  bool unsettleable;      // the rebase stops on a conflict and is undone
  bool pull_fails;        // a git error, with or without the stash kept
  bool kept;              // the changes stay in stash@{0}
};

void PrintTo(const StashCase& c, std::ostream* out) { *out << c.name; }

const std::vector<StashCase> kStashCases = {
    {"put_back_after_the_rebase", "main", false, false, false, false, false},
    {"put_back_after_a_failed_fetch", "no-such-branch", false, false, false, true, false},
    {"put_back_after_a_failed_rebase", "main", false, false, true, true, false},
    {"earlier_stash_untouched", "main", false, true, false, false, false},
    {"conflicting_edit_kept_in_the_stash", "main", true, false, false, false, true},
    {"kept_beside_an_earlier_stash", "main", true, true, false, false, true},
};

class PullStash : public PullTest, public ::testing::WithParamInterface<StashCase> {};

TEST_P(PullStash, PutsBackWhatItStashed) {
  const StashCase& c = GetParam();
  std::string earlier;
  if (c.earlier_stash) {
    write_text(work_ / "notes.txt", "an older experiment\n");
    git({"-C", text(work_), "stash"});
    earlier = git({"-C", text(work_), "rev-parse", "stash@{0}"});
  }
  if (c.unsettleable) {
    make_unsettleable_conflict("local change");
  } else {
    push_remote_change("two\n");
  }
  const std::string edited = c.edit_pulled_file ? "notes.txt" : ".gitignore";
  write_text(work_ / edited, "local edit\n");
  write_text(work_ / "untracked.txt", "new file\n");
  write_text(work_ / "build.log", "ignored\n");

  const auto pulled = pull(c.branch);

  const auto* kept = pulled ? nullptr : std::get_if<qel::PullStashKept>(&pulled.error());
  EXPECT_EQ(kept != nullptr, c.kept) << (pulled ? "ok" : qel::debug_form(pulled.error()));
  const bool failed =
      !pulled && (kept == nullptr ? git_error_of(pulled) != nullptr : kept->failure.has_value());
  EXPECT_EQ(failed, c.pull_fails) << (pulled ? "ok" : qel::debug_form(pulled.error()));
  EXPECT_EQ(read_text(work_ / "build.log"), "ignored\n") << "ignored files are not stashed";
  EXPECT_EQ(stash_entries(work_), (c.kept ? 1 : 0) + (c.earlier_stash ? 1 : 0));
  if (c.earlier_stash) {
    EXPECT_EQ(git({"-C", text(work_), "rev-parse", c.kept ? "stash@{1}" : "stash@{0}"}), earlier);
  }
  EXPECT_EQ(head_branch(), "main");
  if (c.kept) {
    EXPECT_EQ(kept->stash, "stash@{0}");
    // Nothing half applied: the pulled file as pulled, the changes whole in the stash.
    EXPECT_EQ(read_text(work_ / "notes.txt"), "two\n");
    EXPECT_FALSE(fs::exists(work_ / "untracked.txt"));
    EXPECT_EQ(git({"-C", text(work_), "status", "--porcelain"}), "");
    EXPECT_EQ(git({"-C", text(work_), "show", "stash@{0}:notes.txt"}), "local edit");
    EXPECT_EQ(git({"-C", text(work_), "show", "stash@{0}^3:untracked.txt"}), "new file");
    return;
  }
  EXPECT_EQ(read_text(work_ / edited), "local edit\n");
  EXPECT_EQ(read_text(work_ / "untracked.txt"), "new file\n");
  if (!c.pull_fails) {
    EXPECT_EQ(read_text(work_ / "notes.txt"), "two\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PullStash, ::testing::ValuesIn(kStashCases),
                         [](const auto& row) { return row.param.name; });

TEST_F(PullTest, ConflictingLocalCommitIsSettledInItsFavour) {
  commit(work_, "notes.txt", "mine\n", "local change");
  push_remote_change("theirs on the remote\n");

  const auto pulled = pull();

  ASSERT_TRUE(pulled.has_value()) << qel::debug_form(pulled.error());
  EXPECT_EQ(read_text(work_ / "notes.txt"), "mine\n");
  EXPECT_EQ(git({"-C", text(work_), "log", "--format=%s"}),
            "local change\nremote change\nfirst\nignore logs");
}

// The tree is back on its branch with the user's commit right after the
// failure, not at some later pull; the failure is recorded as any other. The
// subject's 404 is no missing remote.
TEST_F(PullTest, FailedRebaseIsUndoneAtOnceAndRecorded) {
  make_unsettleable_conflict("Fix the 404 page");

  const auto first = pull();
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(std::get_if<qel::Nonzero>(git_error_of(first)) != nullptr)
      << qel::debug_form(first.error());
  EXPECT_EQ(calls().back(), command(work_, {"rebase", "--abort"}));
  EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
  EXPECT_EQ(head_branch(), "main");
  EXPECT_EQ(git({"-C", text(work_), "log", "-1", "--format=%s"}), "Fix the 404 page");
  EXPECT_EQ(git({"-C", text(work_), "status", "--porcelain"}), "");
  EXPECT_EQ(read_text(work_ / "notes.txt"), "mine\n");
  auto settings = qel::load_sync_settings();
  EXPECT_EQ(settings.state, qel::SyncState::Unset);
  EXPECT_EQ(settings.consecutive_failures, 1u);
  const std::string_view stderr_text = std::get<qel::Nonzero>(*git_error_of(first)).stderr_text;
  EXPECT_EQ(settings.last_failure_reason,
            "nonzero: " + std::string(qel::trim_white_space(stderr_text)));
  EXPECT_EQ(settings.recovered_aborts, 0u) << "undoing its own rebase is no recovery";
  const std::size_t first_calls = calls().size();

  const auto second = pull();
  ASSERT_FALSE(second.has_value());
  const auto all = calls();
  ASSERT_GT(all.size(), first_calls);
  EXPECT_EQ(all[first_calls], empty_stash_calls(work_).front())
      << "nothing stale is left to recover";
  EXPECT_EQ(count_calls({"rebase", "--quit"}), 0);
  settings = qel::load_sync_settings();
  EXPECT_EQ(settings.recovered_aborts, 0u);
  EXPECT_EQ(settings.consecutive_failures, 2u);
  ASSERT_NE(settings.last_failure_ts, std::nullopt);
  EXPECT_EQ(settings.next_retry_after_ts,
            qel::add_secs_to_ts(settings.last_failure_ts.value_or(""), 300));
}

// An abort that did not run to its end, or failed on a sound state, leaves
// that state for a later abort: quitting it would strand the tree on a
// detached HEAD with a conflicted index, and no recovery would run again.
struct FailedAbortCase {
  std::string name;
  std::string breakage;
  bool abort_hangs;  // then the abort's limit must run out; else it has room
};

void PrintTo(const FailedAbortCase& c, std::ostream* out) { *out << c.name; }

const std::vector<FailedAbortCase> kFailedAbortCases = {
    {"abort_times_out", "slow-abort", true},
    {"abort_fails_on_a_sound_state", "failing-abort", false},
};

class FailedAbort : public PullTest, public ::testing::WithParamInterface<FailedAbortCase> {};

TEST_P(FailedAbort, KeepsTheRebaseForALaterAbort) {
  make_unsettleable_conflict("local change");
  // Only the hanging abort is cut short: whether git started in time or not,
  // it ends as a time-out.
  if (GetParam().abort_hangs) options_.limits.abort = std::chrono::milliseconds(300);

  const auto broken = pull("main", std::nullopt, GetParam().breakage);

  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(count_calls({"rebase", "--abort"}), 1);
  EXPECT_EQ(count_calls({"rebase", "--quit"}), 0);
  EXPECT_TRUE(fs::exists(work_ / ".git" / "rebase-merge" / "head-name"));

  // The next pull's recovery aborts it, and the tree is back on its branch.
  options_ = qel::testing::generous_pull_options();
  const auto next = pull();
  ASSERT_FALSE(next.has_value()) << "the conflict is still there";
  EXPECT_EQ(count_calls({"rebase", "--quit"}), 0);
  EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
  EXPECT_EQ(head_branch(), "main");
  EXPECT_EQ(git({"-C", text(work_), "log", "-1", "--format=%s"}), "local change");
  EXPECT_EQ(qel::load_sync_settings().recovered_aborts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Probe, FailedAbort, ::testing::ValuesIn(kFailedAbortCases),
                         [](const auto& row) { return row.param.name; });

// Rebase markers, in the ".git" directory or behind a ".git" file. A bare
// marker directory is a damaged state that the abort cannot clear; the quit
// that follows it must let the pull go on.
struct MarkerCase {
  std::string name;
  bool git_file;                     // clone with a ".git" file naming the git directory
  std::vector<std::string> markers;  // made in the git directory
  std::string git_file_prefix;       // written before the git directory's path
  int aborts;                        // by the recovery, each counted
  bool pull_succeeds;
  int aborts_after_the_rebase = 0;  // undoing what the failed rebase left, not counted
};

void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

const std::vector<MarkerCase> kMarkerCases = {
    {"rebase_merge_in_git_dir", false, {"rebase-merge"}, "", 1, true},
    {"rebase_apply_in_git_dir", false, {"rebase-apply"}, "", 1, true},
    // git's quit clears one of the two, so the recovery cannot finish: the
    // pull stops there, its abort counted once, and the next one tries again.
    {"both_markers_in_git_dir", false, {"rebase-merge", "rebase-apply"}, "", 1, false},
    {"rebase_apply_behind_git_file", true, {"rebase-apply"}, "gitdir: ", 1, true},
    {"rebase_merge_behind_git_file", true, {"rebase-merge"}, "gitdir: ", 1, true},
    {"no_marker_behind_git_file", true, {}, "gitdir: ", 0, true},
    // git itself cannot use such a file, so the pull fails; nothing is aborted.
    {"capital_prefix_not_recognised", true, {"rebase-apply"}, "GITDIR: ", 0, false},
};

class StaleRebase : public PullTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(StaleRebase, IsAbortedOnceAndCountedOnce) {
  const MarkerCase& c = GetParam();
  push_remote_change("two\n");
  fs::path dir = work_;
  fs::path git_dir = work_ / ".git";
  if (c.git_file) {
    git_dir = root() / "separate.git";
    dir = clone("separate", {"--separate-git-dir=" + text(git_dir)});
    ASSERT_TRUE(fs::is_regular_file(dir / ".git"));
    write_text(dir / ".git", c.git_file_prefix + text(git_dir) + "\n");
  }
  for (const auto& marker : c.markers) fs::create_directories(git_dir / marker);
  // A pull of ours that was killed: its marker says the rebase is ours.
  auto mark = qel::RunMark::write(git_dir, "pull", "main");
  ASSERT_TRUE(mark.has_value()) << mark.error().message();
  mark->keep();

  const auto pulled = pull("main", dir);

  EXPECT_EQ(count_calls({"rebase", "--abort"}), c.aborts + c.aborts_after_the_rebase);
  EXPECT_EQ(qel::load_sync_settings().recovered_aborts, static_cast<std::uint32_t>(c.aborts));
  if (c.aborts > 0) {
    // Recovered before anything is fetched.
    const std::vector<Call> made = calls();
    const auto abort = std::ranges::find(made, command(dir, {"rebase", "--abort"}));
    const auto fetch = std::ranges::find_if(
        made, [](const Call& call) { return std::ranges::find(call, "fetch") != call.end(); });
    EXPECT_LT(abort - made.begin(), fetch - made.begin());
  }
  EXPECT_EQ(pulled.has_value(), c.pull_succeeds) << (pulled ? "" : qel::debug_form(pulled.error()));
  if (c.pull_succeeds) {
    EXPECT_EQ(read_text(dir / "notes.txt"), "two\n");
  }
  if (c.pull_succeeds || c.aborts_after_the_rebase > 0) {
    EXPECT_FALSE(fs::exists(git_dir / "rebase-merge") || fs::exists(git_dir / "rebase-apply"));
  }
}

INSTANTIATE_TEST_SUITE_P(Markers, StaleRebase, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& row) { return row.param.name; });

// What real git cannot be made to do on demand, done by the probe.
struct BrokenRebaseCase {
  std::string name;
  std::string breakage;
  std::size_t error_index;  // in GitError
  std::uint32_t count;
  std::string reason;
  qel::SyncState state;
};

void PrintTo(const BrokenRebaseCase& c, std::ostream* out) { *out << c.name; }

const std::vector<BrokenRebaseCase> kBrokenRebaseCases = {
    // The rebase hangs past the shortened limit of this test.
    {"rebase_times_out", "hang", 1, 1, "timeout", qel::SyncState::Unset},
    {"remote_repository_missing", "repository-missing", 2, 0, "remote-404",
     qel::SyncState::Failing},
    {"rebase_cannot_be_started", "unspawnable-rebase", 0, 1, "spawn-failed", qel::SyncState::Unset},
};

class BrokenRebase : public PullTest, public ::testing::WithParamInterface<BrokenRebaseCase> {};

TEST_P(BrokenRebase, IsRecordedAndReturned) {
  const BrokenRebaseCase& c = GetParam();
  push_remote_change("two\n");
  // The hanging rebase must run out of time; the same limit bounds the stash
  // and the fetch before it, so it is the longest a busy machine may need.
  if (c.breakage == "hang") options_.limits.command = qel::testing::kHangLimit;

  const auto pulled = pull("main", std::nullopt, c.breakage);

  ASSERT_FALSE(pulled.has_value());
  ASSERT_NE(git_error_of(pulled), nullptr) << qel::debug_form(pulled.error());
  EXPECT_EQ(git_error_of(pulled)->index(), c.error_index) << qel::debug_form(pulled.error());
  const auto settings = qel::load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, c.count);
  EXPECT_EQ(settings.last_failure_reason, c.reason);
  EXPECT_EQ(settings.state, c.state);
}

INSTANTIATE_TEST_SUITE_P(Probe, BrokenRebase, ::testing::ValuesIn(kBrokenRebaseCases),
                         [](const auto& row) { return row.param.name; });

TEST_F(PullTest, NameThatIsNoPlainBranchIsRefusedBeforeAnyCommand) {
  // A marker too: not even the recovery may run.
  fs::create_directories(work_ / ".git" / "rebase-merge");
  const fs::path witness = root() / "pwned";
  for (const std::string& branch :
       {"--upload-pack=touch " + text(witness), std::string("-"), std::string("-b"),
        std::string("--help"), std::string("+main:refs/heads/keep"), std::string(":refs/heads/x"),
        std::string("HEAD"), std::string("@"), std::string(""), std::string("a..b")}) {
    const auto pulled = pull(branch);
    ASSERT_FALSE(pulled.has_value()) << branch;
    const auto* refused = std::get_if<qel::PullRefused>(&pulled.error());
    ASSERT_NE(refused, nullptr) << qel::debug_form(pulled.error());
    EXPECT_EQ(refused->reason, qel::Refusal::InvalidBranch);
    // The seed's form says it in git's words.
    const auto seed = qel::pull_branch(branch, work_);
    ASSERT_FALSE(seed.has_value()) << branch;
    const auto* nonzero = std::get_if<qel::Nonzero>(&seed.error());
    ASSERT_NE(nonzero, nullptr) << qel::debug_form(seed.error());
    EXPECT_EQ(nonzero->stderr_text, "fatal: '" + branch + "' is not a valid branch name\n");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(settings_written());
  EXPECT_FALSE(fs::exists(witness));
}

// The second of two pulls of one tree waits for the first and then gives up,
// touching nothing: its recovery would abort the first pull's live rebase.
TEST_F(PullTest, BusyTreeIsLeftAloneAndNothingRecorded) {
  fs::create_directories(work_ / ".git" / "rebase-merge");
  const auto held = qel::lock_tree(work_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  options_.lock_wait = std::chrono::milliseconds(50);

  const auto pulled = pull();

  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(std::holds_alternative<qel::PullBusy>(pulled.error()))
      << qel::debug_form(pulled.error());
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(settings_written());
  EXPECT_TRUE(fs::exists(work_ / ".git" / "rebase-merge"));
}

/// `count` local commits on top of the working clone's "main", each adding a
/// file "local-<i>.txt", made in one fast-import run and checked out.
void add_local_commits(const fs::path& work, int count) {
  std::vector<qel::testing::ImportedCommit> commits;
  commits.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    commits.push_back({"local " + std::to_string(i) + "\n",
                       {{"local-" + std::to_string(i) + ".txt", std::to_string(i) + "\n"}}});
  }
  const auto imported = qel::run_git(
      std::vector<std::string>{"-C", text(work), "fast-import", "--quiet"},
      qel::testing::fast_import_stream("refs/heads/main", commits, "refs/heads/main^0"),
      std::chrono::minutes(2));
  if (!imported) throw std::runtime_error("fast-import: " + qel::debug_form(imported.error()));
  git({"-C", text(work), "reset", "--quiet", "--hard", "main"});
}

// Two processes pull one tree at the same instant while many local commits
// wait to be replayed. Without the tree lock, one pull's recovery aborted the
// other's live rebase and left a detached HEAD with part of the files.
TEST_F(PullTest, OfTwoSimultaneousPullsOfOneTreeExactlyOneDoesTheWork) {
#if defined(_WIN32)
  // Under wine every git start and file write is many times slower: fewer
  // commits still keep the rebase going far longer than the children's start
  // skew and the loser's wait.
  constexpr int kLocalCommits = 50;
  constexpr int kTrials = 2;
#else
  constexpr int kLocalCommits = 300;
  constexpr int kTrials = 3;
#endif  // defined(_WIN32)
  add_local_commits(work_, kLocalCommits);

  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    push_remote_change("remote " + std::to_string(trial) + "\n");
    const fs::path start = root() / ("start-" + std::to_string(trial));
    std::vector<qel::platform::Process> children;
    for (int i = 0; i < 2; ++i) {
      // The loser gives up at once: the work is a second or more.
      auto child = qel::platform::Process::spawn(
          {.program = QEL_PULL_CHILD, .args = {"main", text(work_), "100", text(start)}});
      ASSERT_TRUE(child.has_value()) << child.error().message();
      children.push_back(std::move(*child));
    }
    write_text(start, "");
    std::vector<int> codes;
    for (auto& child : children) {
      const auto outputs = child.read_outputs(qel::testing::kOutputGrace);
      const auto status = child.wait();
      ASSERT_TRUE(status.has_value()) << status.error().message();
      child.reap();
      codes.push_back(status->code);
      EXPECT_TRUE(status->code == 0 || status->code == 3)
          << "child ended with " << status->code << ": " << outputs.stderr_bytes;
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 3})) << "one pull, and one that found the tree busy";

    EXPECT_EQ(head_branch(), "main");
    EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
    EXPECT_EQ(git({"-C", text(work_), "status", "--porcelain"}), "");
    EXPECT_EQ(read_text(work_ / "notes.txt"), "remote " + std::to_string(trial) + "\n");
    EXPECT_EQ(git({"-C", text(work_), "rev-list", "--count", "origin/main..HEAD"}),
              std::to_string(kLocalCommits));
    int files = 0;
    for (int i = 0; i < kLocalCommits; ++i)
      files += fs::exists(work_ / ("local-" + std::to_string(i) + ".txt")) ? 1 : 0;
    EXPECT_EQ(files, kLocalCommits);
    EXPECT_EQ(qel::load_sync_settings().consecutive_failures, 0u);
  }
}

#if !defined(_WIN32)
// "-C" takes the path as UTF-8: "caf\xE9" would reach git as the name of its
// sibling "caf\uFFFD" and pull that one.
TEST_F(PullTest, PathThatIsNotUtf8IsRefusedBeforeAnyCommand) {
  const fs::path sibling = root() / "caf\xEF\xBF\xBD";
  fs::rename(work_, sibling);
  const fs::path latin1 = root() / "caf\xE9";
  fs::create_directories(latin1);
  push_remote_change("two\n");

  const auto pulled = pull("main", latin1);

  ASSERT_FALSE(pulled.has_value());
  const auto* refused = std::get_if<qel::PullRefused>(&pulled.error());
  ASSERT_NE(refused, nullptr) << qel::debug_form(pulled.error());
  EXPECT_EQ(refused->reason, qel::Refusal::InvalidPath);
  // The seed's form: an I/O error that names the bytes.
  const auto seed = qel::pull_branch("main", latin1);
  ASSERT_FALSE(seed.has_value());
  const auto* io = std::get_if<qel::Io>(&seed.error());
  ASSERT_NE(io, nullptr) << qel::debug_form(seed.error());
  EXPECT_EQ(io->error, std::errc::illegal_byte_sequence);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(settings_written());
  EXPECT_EQ(read_text(sibling / "notes.txt"), "one\n");
}
#endif  // !defined(_WIN32)

TEST_F(PullTest, WithoutGitTheFetchFailureIsReturned) {
  const EnvGuard no_git{"PATH", text(root() / "nothing-here")};

  auto pulled = qel::pull_branch("main", work_);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(std::holds_alternative<qel::SpawnFailed>(pulled.error()))
      << qel::debug_form(pulled.error());
  EXPECT_FALSE(settings_written());

  // A rebase of a killed pull of ours is still found and counted, and
  // nothing else is recorded.
  fs::create_directories(work_ / ".git" / "rebase-apply");
  auto mark = qel::RunMark::write(work_ / ".git", "pull", "main");
  ASSERT_TRUE(mark.has_value()) << mark.error().message();
  mark->keep();
  pulled = qel::pull_branch("main", work_);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(std::holds_alternative<qel::SpawnFailed>(pulled.error()))
      << qel::debug_form(pulled.error());
  qel::SyncSettings expected;
  expected.recovered_aborts = 1;
  EXPECT_EQ(qel::load_sync_settings(), expected);
}

}  // namespace
