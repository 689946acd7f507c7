// The two-way sync cycle against real git: a scratch bare remote and clones
// that edit, sync in turn and race each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel/git.h>
#include <qel/pull.h>
#include <qel/settings_store.h>
#include <qel/stop_token.h>
#include <qel/sync.h>
#include <qel/sync_cycle.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/merge.h"
#include "common/run_marker.h"
#include "common/tree_git.h"
#include "common/tree_lock.h"
#include "common/tree_update.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "support/fake_git.h"
#include "support/fast_import.h"
#include "support/git_sandbox.h"
#include "support/limits.h"
#include "support/scratch_env.h"
#include "support/search_path.h"
#include "support/text_file.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::Refusal;
using qel::SyncPhase;
using qel::SyncStep;
using qel::platform::path_to_utf8;
using qel::testing::EnvGuard;
using qel::testing::FakeControl;
using qel::testing::read_text;
using qel::testing::ScratchDir;
using qel::testing::write_text;

// Git arguments travel as std::string, so a path goes into an argument list in its UTF-8 form,
// whatever the platform's native path encoding is.
std::string text(const fs::path& path) { return path_to_utf8(path); }

/// The controls of the fake git that make it misbehave as `breakage` asks.
/// Every call they do not end goes to the real git.
std::vector<FakeControl> breakage_controls(std::string_view breakage) {
  // 600000 ms is ten minutes, far beyond the 20 s of kHangLimit, so it is the test's deadline or
  // stop that ends this fetch. Were the sleep ever to run out, the exit code 1 still keeps the
  // fetch from passing for a good one.
  if (breakage == "slow-fetch") return {{"FETCH_SLEEP_MS", "600000"}, {"FETCH_EXIT", "1"}};
  if (breakage == "repository-missing") {
    // The cycle tells a missing remote from other fetch failures by what git prints: with this
    // text the record's reason becomes "remote-404" and the state Failing, where another failed
    // command only counts towards the backoff.
    return {{"FETCH_STDERR", "remote: Repository not found.\nfatal: repository not found\n"},
            {"FETCH_EXIT", "128"}};
  }
  // The merge does its work, then hangs.
  if (breakage == "slow-merge") return {{"MERGE_TREE_THEN_SLEEP_MS", "600000"}};
  // A git before 2.38: its merge-tree knows only the old three trees.
  if (breakage == "merge-tree-without-write-tree") {
    // Git exits with 129 after printing a usage text. The pair stands for a merge-tree that does
    // not know the asked form, on which the cycle has to merge in its private worktree instead of
    // reporting a failed merge.
    return {{"MERGE_TREE_STDERR", "usage: git merge-tree <base-tree> <branch1> <branch2>\n"},
            {"MERGE_TREE_EXIT", "129"}};
  }
  // A git before 2.33, which has no ort strategy either.
  if (breakage == "git-without-ort") {
    // The same refusal of merge-tree, and on top of it any call with --strategy=ort fails. The
    // merge in the private worktree then has to come out right without that strategy too; OlderGit
    // runs one scenario against both breakages and expects the same outcome.
    return {{"MERGE_TREE_STDERR", "usage: git merge-tree <base-tree> <branch1> <branch2>\n"},
            {"MERGE_TREE_EXIT", "129"},
            {"MATCH", "--strategy=ort"},
            {"MATCH_STDERR", "Could not find merge strategy 'ort'.\n"},
            {"MATCH_EXIT", "1"}};
  }
  if (breakage == "failing-merge") {
    // Exit 128 with a fatal message is a merge that went wrong, not a git that lacks the command.
    // The cycle must therefore report the failure and must not fall back to the private worktree.
    return {{"MERGE_TREE_STDERR", "fatal: unable to read tree\n"}, {"MERGE_TREE_EXIT", "128"}};
  }
  // A name that matches none of the above yields no controls, so the calls pass through the fake
  // git to the real one. A new breakage needs its branch here under exactly the name that the test
  // passes.
  return {};
}

/// A git command of the fixtures; throws on failure.
std::string git(const std::vector<std::string>& args) {
  // The second argument is the command's standard input, and these commands take none; import_into
  // is the one that passes a stream there. Two minutes leave room for a slow machine.
  auto done = qel::run_git(args, std::nullopt, 2min);
  if (!done) {
    // The whole command line goes into the exception, because a fixture step that fails is
    // otherwise hard to place among the many git calls of a test.
    std::string line;
    for (const auto& arg : args) line += " " + arg;
    throw std::runtime_error("git" + line + ": " + qel::debug_form(done.error()));
  }
  // The output comes back without its final line end, so tests compare with "" for no output and
  // leave the last "\n" off: a file ending in "user edit\n" is expected as "user edit".
  return *done;
}

// Puts "-C <repo>" before the arguments, so the command runs in that repository whatever the test
// program's current directory is. A failing command throws, as in git(); a command that is meant
// to fail goes through qel::run_git directly.
std::string git_in(const fs::path& repo, std::initializer_list<std::string> args) {
  std::vector<std::string> all{"-C", text(repo)};
  all.insert(all.end(), args);
  return git(all);
}

/// Gives `repo` the tests' identity in its own configuration: what two
/// `git config` calls would write, in one file write (each git start is slow
/// under wine).
void set_identity(const fs::path& repo) {
  // Works for a repository whose ".git" is a directory with its own "config", so not for a bare
  // one. The new section is appended to what was read, which keeps the remote and branch settings;
  // git accepts a section at the end of the file.
  const fs::path config = repo / ".git" / "config";
  write_text(config,
             read_text(config) + "[user]\n\tname = qel-test\n\temail = qel-test@example.invalid\n");
}

/// A scratch bare remote whose "main" holds "notes.txt" (three lines), a
/// private data directory and a git that reads no configuration but the
/// repositories' own. Clones carry their identity in their own configuration.
class SyncCycleTest : public ::testing::Test {
 protected:
  // By now the members are built, so GIT_CONFIG_GLOBAL already names the file written here. It is
  // left empty so that no identity, hook path or default branch of the machine's user reaches the
  // tests. The remote stays without a commit until a test calls seed().
  void SetUp() override {
    write_text(root() / "gitconfig", "");
    remote_ = root() / "remote.git";
    // The remote's init is also the probe for a git to run.
    const std::vector<std::string> init{"init", "--quiet", "--bare", "--initial-branch=main",
                                        text(remote_)};
    // Calls run_git rather than git(), because git() turns the error into an exception's text and
    // the kind of the error decides the next step.
    const auto made = qel::run_git(init, std::nullopt, 2min);
    // Only a git that could not be started skips the test. A git that ran and failed is a real
    // error and falls through to the assertion below.
    if (!made && std::holds_alternative<qel::SpawnFailed>(made.error())) {
      GTEST_SKIP() << "no git on PATH";
    }
    ASSERT_TRUE(made.has_value()) << qel::debug_form(made.error());
  }

  // ScratchDir makes the path canonical where it can, so paths built on this one compare equal to
  // those that git prints.
  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }

  /// Seeds the remote with its first commit, written into it directly: one
  /// git start, where a clone, a commit and a push are several (slow under wine).
  void seed() {
    // No parent is given, so the stream opens with a reset and makes a root commit. The ignore
    // rule "*.log" is part of the seed: with it "build.log" counts as ignored, while the other new
    // files count as untracked.
    import_into_remote(qel::testing::fast_import_stream(
        "refs/heads/main",
        {{"first", {{".gitignore", "*.log\n"}, {"notes.txt", "one\ntwo\nthree\n"}}}}));
  }

  // The remote is bare, so moving its branch leaves no checked-out files out of step with it.
  void import_into_remote(const std::string& stream, bool force = false) {
    import_into(remote_, stream, force);
  }

  /// Writes the commits of `stream` into the git directory `git_dir`; with
  /// `force`, a branch may move to a commit that does not contain its tip.
  static void import_into(const fs::path& git_dir, const std::string& stream, bool force = false) {
    // fast-import writes objects and moves the branch but touches neither index nor working tree.
    // After an import into a clone's ".git" the caller has to run "reset --hard", as the
    // Interruptions test does, or the tree would show the imported commits undone.
    std::vector<std::string> args{"--git-dir=" + text(git_dir), "fast-import", "--quiet"};
    if (force) args.emplace_back("--force");
    // The stream goes in as standard input. fast-import reads exact byte counts after each "data",
    // so the text must arrive unchanged.
    if (auto done = qel::run_git(args, stream, 2min); !done) {
      throw std::runtime_error("git fast-import: " + qel::debug_form(done.error()));
    }
  }

  // Passing false for the identity leaves the clone with no user name or address in any
  // configuration that git reads here. The fixtures' own commit helpers need an identity, so such
  // a clone gets its commits from the cycle alone.
  fs::path clone(std::string_view name, bool with_identity = true) {
    fs::path path = root() / name;
    std::vector<std::string> args{"clone", "--quiet"};
    if (with_identity) {
      // Written into the clone's own configuration, as `git config` would.
      args.insert(args.end(),
                  {"-c", "user.name=qel-test", "-c", "user.email=qel-test@example.invalid"});
    }
    args.insert(args.end(), {text(remote_), text(path)});
    git(args);
    return path;
  }

  // "add -A" stages everything that differs in the tree, not only `file`. Edits that a test wants
  // left uncommitted have to be written after this call, as "from-a.txt" is in the first test.
  static void commit(const fs::path& repo, const std::string& file, std::string_view content) {
    write_text(repo / file, content);
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "--quiet", "-m", "edit " + file});
  }

  /// Commits `commits` on top of the remote's main, as a clone that made
  /// them and pushed would leave it; `before` goes first in the stream (a
  /// tag's reset, say).
  void push_from_elsewhere(const std::vector<qel::testing::ImportedCommit>& commits,
                           const std::string& before = "") {
    // "refs/heads/main^0" makes fast-import build on the branch's present tip, so the remote must
    // be seeded first. A command in `before` still sees the old tip: a tag reset from main there
    // ends on the commit before the new ones.
    import_into_remote(
        before + qel::testing::fast_import_stream("refs/heads/main", commits, "refs/heads/main^0"));
  }

  /// Seeds the remote and clones it as "a"; then the remote gets a commit
  /// that writes `file` as `content`, as a push from elsewhere would, so that
  /// a is one commit behind the remote.
  fs::path clone_behind(const std::string& file, std::string_view content) {
    // The clone has to come before the push. The other way round it would already hold the new
    // commit and be behind by none.
    seed();
    fs::path a = clone("a");
    push_from_elsewhere({{"edit " + file, {{file, std::string(content)}}}});
    return a;
  }

  // The commit id that HEAD stands on, also when HEAD is detached; tests that care about the
  // branch itself ask symbolic-ref as well.
  static std::string head(const fs::path& repo) { return git_in(repo, {"rev-parse", "HEAD"}); }
  // Reads the branch from the bare repository itself, not from a clone's origin/main, so it shows
  // what was really pushed. It throws while the remote has no commit.
  std::string remote_head() { return git({"--git-dir=" + text(remote_), "rev-parse", "main"}); }

  /// The cycle, with the fake git in front of the real one when a breakage
  /// is asked for.
  std::expected<qel::SyncReport, qel::SyncFailure> sync(
      const fs::path& dir, const qel::SyncOptions& options = {},
      std::optional<std::string_view> breakage = std::nullopt) {
    // Declared outside the if so that the wrapper lives until sync_branch has returned. Inside the
    // block it would end before the cycle made its first git call.
    std::optional<qel::testing::GitWrapper> fake;
    if (breakage) {
      // The real git is looked up before the wrapper is made, because the fake hands on to that
      // path the calls it does not end.
      const auto real = qel::testing::find_on_path("git");
      if (!real) throw std::runtime_error("no git on PATH");
      fake.emplace(probe_dir_.path(), *real, breakage_controls(*breakage), true);
    }
    if (!worktree_merge_) return qel::sync_branch("main", dir, options);
    // `options` is const and belongs to the test, so the private worktree is switched on in a
    // copy. A test that sets worktree_merge itself keeps its choice when the fixture's flag is
    // off.
    qel::SyncOptions forced = options;
    forced.worktree_merge = true;
    return qel::sync_branch("main", dir, forced);
  }

  /// The conflict copies in the tree, as paths relative to it, sorted.
  static std::vector<std::string> conflict_copies(const fs::path& tree) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      // In git's form, with '/' between the names on Windows too.
      std::string relative = path_to_utf8(entry.path().lexically_relative(tree));
      std::ranges::replace(relative, '\\', '/');
      // The prefix test drops the whole ".git" directory and with it ".gitignore" and
      // ".gitmodules". No conflict copy of those two files would be found here.
      if (relative.starts_with(".git")) continue;
      // The leading space and the bracket are part of the mark, so "notes (conflict x).txt"
      // matches and a file called "conflict.txt" does not.
      if (relative.find(" (conflict ") != std::string::npos) found.push_back(relative);
    }
    // A directory iterator promises no order; sorting lets tests compare the result with a
    // written-out list.
    std::ranges::sort(found);
    return found;
  }

  // Used by the tests that expect no trace of a cycle, such as a cancelled, busy or refused one.
  // It holds only as long as the test itself has saved no settings before.
  [[nodiscard]] bool record_written() const {
    return fs::exists(root() / "home" / "settings.json");
  }

  // The order of the members matters. The sandbox takes its paths from scratch_, so scratch_ must
  // come first. Destruction runs backwards, so the environment variables are put back before the
  // directory they point into is removed.
  ScratchDir scratch_;
  qel::testing::GitSandbox sandbox_{scratch_.path()};
  // Beside the test program: the temporary directory may forbid running programs.
  ScratchDir probe_dir_{fs::current_path()};
  // Set in SetUp, since it is only a path until git init has made the repository there.
  fs::path remote_;
  // Every sync merges in the private worktree, as with a git before 2.38.
  bool worktree_merge_ = false;
};

/// The two ways the cycle computes its merge, for the tables that run on both.
enum class Route { MergeTree, Worktree };

// The result becomes the end of a test's name, where GoogleTest allows only letters, digits and
// underscores.
std::string route_name(Route route) { return route == Route::Worktree ? "Worktree" : "MergeTree"; }

/// Leaves nothing of the private worktree behind.
void expect_no_private_worktree(const fs::path& tree) {
  // Two traces are checked: the checkout that the cycle makes under ".git/qel", and git's own
  // registration of linked worktrees. Deleting the folder alone would leave the second one, and
  // git would go on listing a worktree that is gone.
  EXPECT_FALSE(fs::exists(tree / ".git" / "qel" / "merge-tree"));
  EXPECT_FALSE(fs::exists(tree / ".git" / "worktrees"));
}

// A macro because ASSERT_TRUE returns from the function it stands in. In a helper function it
// would leave only the helper, and the test would go on to dereference a result that holds no
// report. The message part is evaluated on failure only, so error() is not touched on success.
#define ASSERT_SYNCED(result) ASSERT_TRUE((result).has_value()) << qel::debug_form((result).error())

TEST_F(SyncCycleTest, TwoClonesEditingInTurnConverge) {
  seed();
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  commit(a, "notes.txt", "one (a)\ntwo\nthree\n");
  write_text(a / "from-a.txt", "a\n");
  write_text(b / "notes.txt", "one\ntwo\nthree (b)\n");
  write_text(b / "from-b.txt", "b\n");

  // The callback appends each phase as the cycle enters it, so the vector shows both which steps
  // ran and in which order.
  std::vector<SyncPhase> phases;
  qel::SyncOptions watched;
  watched.on_phase = [&phases](SyncPhase p) { phases.push_back(p); };
  const auto first = sync(a, watched);
  ASSERT_SYNCED(first);
  // "notes.txt" was committed by hand, so only "from-a.txt" is left for the cycle to commit. The
  // push then carries both commits, the one made by hand and the cycle's own.
  EXPECT_EQ(first->committed_files, 1u);
  EXPECT_EQ(first->pushed_commits, 2u);
  EXPECT_EQ(first->pulled_commits, 0u);
  // No Rebasing phase: the remote had nothing new, so there was nothing to merge with.
  EXPECT_EQ(phases, (std::vector{SyncPhase::Committing, SyncPhase::Fetching, SyncPhase::Pushing,
                                 SyncPhase::Done}));

  const auto second = sync(b);
  ASSERT_SYNCED(second);
  // b's two files go into one commit, which lands on top of a's two without a merge commit. That
  // gives 2 files committed, 2 commits pulled and 1 pushed; a merge commit would show up in the
  // count that a pulls next.
  EXPECT_EQ(second->committed_files, 2u);
  EXPECT_EQ(second->pulled_commits, 2u);
  EXPECT_EQ(second->pushed_commits, 1u);
  EXPECT_EQ(second->rounds, 1u);

  const auto third = sync(a);
  ASSERT_SYNCED(third);
  // a has nothing of its own left, so it only takes over b's commit and has nothing to push.
  EXPECT_EQ(third->pulled_commits, 1u);
  EXPECT_EQ(third->pushed_commits, 0u);

  EXPECT_EQ(head(a), head(b));
  EXPECT_EQ(head(a), remote_head());
  for (const fs::path& tree : {a, b}) {
    EXPECT_EQ(read_text(tree / "notes.txt"), "one (a)\ntwo\nthree (b)\n");
    EXPECT_EQ(read_text(tree / "from-a.txt"), "a\n");
    EXPECT_EQ(read_text(tree / "from-b.txt"), "b\n");
    EXPECT_EQ(git_in(tree, {"status", "--porcelain"}), "");
  }

  phases.clear();
  const auto idle = sync(a, watched);
  ASSERT_SYNCED(idle);
  // The counts are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(idle->committed_files + idle->pulled_commits + idle->pushed_commits, 0u);
  // Placed here, the check shows that an idle cycle still fetches but does not start a push.
  EXPECT_EQ(phases, (std::vector{SyncPhase::Committing, SyncPhase::Fetching, SyncPhase::Done}));
}

TEST_F(SyncCycleTest, SameLineOnBothSidesUnderTheirsGoesToWhoeverSyncsLast) {
  seed();
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  write_text(a / "notes.txt", "one\nTWO from a\nthree\n");
  write_text(b / "notes.txt", "one\nTWO from b\nthree\n");
  qel::SyncOptions theirs;
  theirs.conflicts = qel::ConflictPolicy::Theirs;

  // a goes first and meets no conflict. b then finds a's text on the remote, settles the clash in
  // favour of its own line and pushes that. The last sync of a brings b's line back to a.
  ASSERT_SYNCED(sync(a, theirs));
  const auto settled = sync(b, theirs);
  ASSERT_SYNCED(settled);
  ASSERT_SYNCED(sync(a, theirs));

  EXPECT_EQ(read_text(a / "notes.txt"), "one\nTWO from b\nthree\n");
  EXPECT_EQ(read_text(b / "notes.txt"), "one\nTWO from b\nthree\n");
  ASSERT_EQ(settled->conflicts.size(), 1u);
  EXPECT_EQ(settled->conflicts[0].path, "notes.txt");
  // The conflict is reported although it was settled, but without a copy, because this policy
  // keeps one version in the tree.
  EXPECT_FALSE(settled->conflicts[0].copy.has_value());
  EXPECT_THAT(conflict_copies(a), ::testing::IsEmpty());
  // a's version is not lost: it stays in the history.
  EXPECT_NE(git_in(a, {"log", "--format=%H", "-S", "TWO from a", "main"}), "");
}

TEST_F(SyncCycleTest, SameLineOnBothSidesKeepsBothVersionsOnEveryClone) {
  seed();
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  write_text(a / "notes.txt", "one\nTWO from a\nthree\n");
  write_text(b / "notes.txt", "one\nTWO from b\nthree\n");

  // Under the default policy the version already on the remote stays at the path, and that of the
  // clone meeting the conflict goes into a copy. As a syncs first, a's line stays and b's is set
  // aside.
  ASSERT_SYNCED(sync(a));
  const auto settled = sync(b);
  ASSERT_SYNCED(settled);
  ASSERT_SYNCED(sync(a));
  // No second copy in a later cycle.
  ASSERT_SYNCED(sync(b));

  ASSERT_EQ(settled->conflicts.size(), 1u);
  EXPECT_EQ(settled->conflicts[0].path, "notes.txt");
  EXPECT_EQ(settled->conflicts[0].kind, "contents");
  ASSERT_TRUE(settled->conflicts[0].copy.has_value());
  // The name keeps the stem and the extension and puts a label, the date and six digits between
  // them. "notes (conflict box 2026-01-31 093000).txt" would match, for example.
  const std::string copy = *settled->conflicts[0].copy;
  // std::regex: GoogleTest's own on Windows knows no classes or counts.
  EXPECT_TRUE(std::regex_match(
      copy, std::regex(R"(notes \(conflict .+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\)\.txt)")))
      << copy;
  for (const fs::path& tree : {a, b}) {
    EXPECT_EQ(read_text(tree / "notes.txt"), "one\nTWO from a\nthree\n");
    EXPECT_EQ(read_text(tree / copy), "one\nTWO from b\nthree\n");
    // Comparing the whole list, not just looking for the copy, shows that the later syncs made no
    // copy of the copy on either clone.
    EXPECT_EQ(conflict_copies(tree), std::vector<std::string>{copy});
    EXPECT_EQ(git_in(tree, {"status", "--porcelain"}), "");
    EXPECT_EQ(head(tree), remote_head());
  }
}

TEST_F(SyncCycleTest, UncommittedAndUntrackedFilesAreCommittedAndPushedNeverStashed) {
  seed();
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  write_text(a / "notes.txt", "changed\n");
  fs::create_directories(a / "new dir");
  write_text(a / "new dir" / "untracked file.txt", "new\n");
  // Matches the "*.log" rule from the seed, so it must stay on this clone and never reach b.
  write_text(a / "build.log", "ignored\n");

  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  // The modified "notes.txt" and the untracked file inside the new folder. The folder itself is
  // not counted, and neither is the ignored log.
  EXPECT_EQ(synced->committed_files, 2u);
  // An empty list means that the cycle has left no stash entry behind; the edits are in a commit
  // instead.
  EXPECT_EQ(git_in(a, {"stash", "list"}), "");
  EXPECT_EQ(git_in(a, {"status", "--porcelain", "--untracked-files=all"}), "")
      << "only the ignored file stays out";
  EXPECT_EQ(read_text(a / "build.log"), "ignored\n");
  ASSERT_SYNCED(sync(b));
  EXPECT_EQ(read_text(b / "notes.txt"), "changed\n");
  EXPECT_EQ(read_text(b / "new dir" / "untracked file.txt"), "new\n");
  EXPECT_FALSE(fs::exists(b / "build.log"));
}

TEST_F(SyncCycleTest, PushLostToAnotherCloneSettlesInASecondRound) {
#if defined(_WIN32)
  GTEST_SKIP() << "the race runs in a shell hook, and the Windows tests have no shell";
#endif  // defined(_WIN32)
  seed();
  const fs::path a = clone("a");
  const fs::path racer = clone("racer");
  commit(racer, "racer.txt", "racer\n");
  // Between our fetch and our push, the racer pushes (once).
  const fs::path hook = a / ".git" / "hooks" / "pre-push";
  // Git runs this hook in a's push, after the cycle has fetched. The flag file is created before
  // the racer pushes, so the hook acts on the first push only; without it each round could be
  // overtaken again. The racer's output goes to standard error, away from the push's own output.
  write_text(hook,
             "#!/bin/sh\nif [ ! -e \"$QEL_RACE_DONE\" ]; then\n  : > \"$QEL_RACE_DONE\"\n"
             "  git -C \"$QEL_RACER\" push --quiet origin HEAD:refs/heads/main >&2\nfi\n");
  // Git ignores a hook that is not executable, and the race would then not take place.
  fs::permissions(hook, fs::perms::owner_all);
  // The paths reach the hook through the environment, which git passes on, so they need no quoting
  // inside the script.
  const EnvGuard done{"QEL_RACE_DONE", text(root() / "race-done")};
  const EnvGuard racer_dir{"QEL_RACER", text(racer)};
  write_text(a / "mine.txt", "mine\n");

  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  // Shows that the hook did run. Without this check a race that never happened would show only as
  // a puzzling number of rounds.
  EXPECT_TRUE(fs::exists(root() / "race-done"));
  // In round one the push is rejected because the racer was faster. Round two fetches the racer's
  // commit, puts a's commit on top and pushes. The counts cover the whole cycle: one commit in,
  // one out.
  EXPECT_EQ(synced->rounds, 2u);
  EXPECT_EQ(synced->pulled_commits, 1u);
  EXPECT_EQ(synced->pushed_commits, 1u);
  EXPECT_EQ(head(a), remote_head());
  EXPECT_EQ(read_text(a / "racer.txt"), "racer\n");
}

struct ModifyDeleteCase {
  // Also serves as the test's name, so it has to consist of letters, digits and underscores.
  std::string_view name;
  bool deleted_here;         // the syncing clone deleted the file; else the remote did
  std::string_view file;     // as git names it, from the top of the tree
  std::string_view shown{};  // as the report names it; empty: `file`
  // GoogleTest finds this function by argument lookup and prints the name; without it a failure
  // would show the row as raw bytes.
  friend void PrintTo(const ModifyDeleteCase& c, std::ostream* os) { *os << c.name; }
};

class ModifyDelete : public SyncCycleTest,
                     public ::testing::WithParamInterface<ModifyDeleteCase> {};

TEST_P(ModifyDelete, TheModifiedFileIsKept) {
  const std::string file(GetParam().file);
  seed();
  // The file is put on the remote before both clones are made, so they share a version of it. Only
  // then is removing it on one side a deletion against a modification.
  push_from_elsewhere({{"edit " + file, {{file, "first\n"}}}});
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  // a syncs first, so from b's point of view a is the remote. "Deleted here" therefore means that
  // b removes the file and a changes it; otherwise the roles are swapped.
  const fs::path& deleter = GetParam().deleted_here ? b : a;
  const fs::path& modifier = GetParam().deleted_here ? a : b;
  fs::remove(deleter / file);
  // A second change in the same commit as the deletion: keeping the modified file must not cost
  // the rest of that commit.
  write_text(deleter / "other.txt", "other\n");
  write_text(modifier / file, "modified\n");
  // a syncs first; b meets the conflict.
  ASSERT_SYNCED(sync(a));

  const auto synced = sync(b);

  ASSERT_SYNCED(synced);
  const std::string shown(GetParam().shown.empty() ? GetParam().file : GetParam().shown);
  // The report names the kept file whichever side deleted it. For a name that is not UTF-8 the
  // report shows the replacement character, while the file on disk keeps its bytes, so the checks
  // below go on using `file`.
  EXPECT_EQ(synced->kept_on_delete, std::vector<std::string>{shown});
  EXPECT_EQ(read_text(b / file), "modified\n");
  EXPECT_EQ(read_text(b / "other.txt"), "other\n");
  EXPECT_EQ(git_in(b, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git_in(b, {"status", "--porcelain"}), "");
  EXPECT_EQ(head(b), remote_head());
}

// The names that the status records carry after fields of their own: spaces,
// and characters that a pathspec would read as a pattern.
const ModifyDeleteCase kModifyDelete[] = {
    {"DeletedOnTheRemote", false, "notes.txt"},
    {"DeletedHere", true, "notes.txt"},
    {"PathWithSpaces", false, "sub dir/my notes.txt"},
    {"PathLikeAPattern", true, "[ab] notes.txt"},
#if !defined(_WIN32)
    // Bytes that are no UTF-8: git gets them back unchanged, the report shows them replaced.
    {"PathNotUtf8", false, "caf\xE9 notes.txt", "caf\uFFFD notes.txt"},
    {"PathNotUtf8DeletedHere", true, "caf\xE9 notes.txt", "caf\uFFFD notes.txt"},
#endif  // !defined(_WIN32)
};

INSTANTIATE_TEST_SUITE_P(SyncCycle, ModifyDelete, ::testing::ValuesIn(kModifyDelete),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SyncCycleTest, FirstSyncIntoAnEmptyRemoteCreatesTheBranch) {
  const fs::path a = root() / "a";
  // The remote has no commit yet, so the clone holds none either. Its HEAD still has to name main,
  // which the next check confirms, so that the first commit creates that branch.
  ASSERT_TRUE(qel::clone_branch(text(remote_), "main", a).has_value());
  EXPECT_EQ(git_in(a, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  // clone_branch takes no identity for the new clone, unlike the fixture's clone(), so it is added
  // here.
  set_identity(a);
  write_text(a / "first.txt", "first\n");

  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  EXPECT_TRUE(synced->created_remote_branch);
  EXPECT_EQ(synced->committed_files, 1u);
  EXPECT_EQ(synced->pushed_commits, 1u);
  EXPECT_EQ(head(a), remote_head());

  // A second clone through the same function shows that the branch made by the first sync can be
  // used by others.
  const fs::path b = root() / "b";
  ASSERT_TRUE(qel::clone_branch(text(remote_), "main", b).has_value());
  EXPECT_EQ(read_text(b / "first.txt"), "first\n");
  EXPECT_EQ(head(b), head(a));
}

TEST_F(SyncCycleTest, WithoutAnyIdentityTheAccountAndHostNameTheCommit) {
  seed();
  const fs::path a = clone("a", /*with_identity=*/false);
  write_text(a / "notes.txt", "changed\n");

  ASSERT_SYNCED(sync(a));

  const std::string account = qel::platform::account_name();
  const std::string host = qel::platform::host_name();
  // An empty account name would make the expected author below meaningless, so the test stops
  // here.
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(git_in(a, {"log", "-1", "--format=%an <%ae>"}),
            account + " <" + account + "@" + host + ">");
  // "config --get-regexp" fails when no key matches, so a failed command is the wanted result. The
  // global file is empty and the system one switched off, which leaves the clone's own
  // configuration as the place where an identity could have been written.
  EXPECT_FALSE(
      qel::run_git(std::vector<std::string>{"-C", text(a), "config", "--get-regexp", "^user"},
                   std::nullopt, 1min)
          .has_value())
      << "the identity is passed to the commands, never written";
}

TEST_F(SyncCycleTest, TracingGitStillFindsNoIdentityAndCommits) {
  seed();
  const fs::path a = clone("a", /*with_identity=*/false);
  write_text(a / "notes.txt", "changed\n");
  // Every git then writes its trace to standard error, even when it has
  // nothing else to say.
  const EnvGuard trace("GIT_TRACE", "1");

  // Looking for an identity that is not there now comes with trace lines on standard error. The
  // cycle must still take it for a missing identity and use its fallback rather than report a
  // broken git.
  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  EXPECT_EQ(synced->committed_files, 1u);
  EXPECT_EQ(head(a), remote_head());
}

TEST_F(SyncCycleTest, TagNamedLikeTheUpstreamChangesNothing) {
  seed();
  const fs::path a = clone("a");
  // A tag that anyone with push access may make, on an older commit.
  push_from_elsewhere({{"edit notes.txt", {{"notes.txt", "from b\n"}}}},
                      "reset refs/tags/origin/main\nfrom refs/heads/main^0\n\n");
  // Brings the tag into a. For git the short name "origin/main" then means the tag first and the
  // remote's branch second, so a cycle using the short name would compare with the old commit.
  git_in(a, {"fetch", "--quiet", "--tags", "origin"});
  write_text(a / "other.txt", "from a\n");

  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  // Had the tag been taken for the upstream, the newer commit would not be counted and "notes.txt"
  // would still hold the seed's text.
  EXPECT_EQ(synced->pulled_commits, 1u);
  EXPECT_EQ(synced->pushed_commits, 1u);
  EXPECT_EQ(read_text(a / "notes.txt"), "from b\n");
  EXPECT_EQ(head(a), remote_head());
}

#if !defined(_WIN32)
TEST_F(SyncCycleTest, UnreadableFileIsLeftOutAndTheRestSyncs) {
  seed();
  const fs::path a = clone("a");
  write_text(a / "secret.txt", "not ours to read\n");
  write_text(a / "notes.txt", "changed\n");
  fs::permissions(a / "secret.txt", fs::perms::none);
  // Root reads the file in spite of its permissions, and the test would then prove nothing. Any
  // other error than a denied permission also counts as not having set up the case.
  if (const auto read = qel::platform::read_file(a / "secret.txt", 0);
      read || read.error() != std::errc::permission_denied) {
    GTEST_SKIP() << "this account reads files without read permission (root)";
  }

  const auto synced = sync(a);

  // Given back before the first assertion, since an ASSERT that fails returns from the test at
  // once.
  fs::permissions(a / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_SYNCED(synced);
  EXPECT_EQ(synced->committed_files, 1u);
  // Leaving the file out is not silent: the report names it, while the sync as a whole succeeds
  // and pushes the other change.
  EXPECT_THAT(synced->skipped, ::testing::ElementsAre("secret.txt"));
  EXPECT_EQ(head(a), remote_head());
  EXPECT_EQ(git({"--git-dir=" + text(remote_), "ls-tree", "--name-only", "main"}),
            ".gitignore\nnotes.txt");
}
#endif  // !defined(_WIN32)

TEST_F(SyncCycleTest, RecordThatCannotBeSavedIsReported) {
  seed();
  const fs::path a = clone("a");
  qel::SyncSettings failing;
  // With an earlier failure on record, the successful cycle has something to clear and so has to
  // write the record, which is the step that must go wrong here.
  failing.consecutive_failures = 1;
  failing.last_failure_ts = "2026-01-01T00:00:00Z";
  failing.last_failure_reason = "timeout";
  ASSERT_TRUE(qel::save_sync_settings(failing).has_value());
  const fs::path home = root() / "home";
  // Taking the write permission from the directory is what blocks the save, so the test asks with
  // a real write whether that works for this account.
  fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
  const bool writable = qel::platform::replace_file(home / "probe", "").has_value();
  write_text(a / "notes.txt", "changed\n");

  // The empty result only fills the other branch of the conditional. The skip waits until the
  // permissions are back, and no cycle runs where the record could be written after all.
  const auto synced = writable ? decltype(sync(a)){} : sync(a);

  fs::permissions(home, fs::perms::owner_all);
  if (writable) GTEST_SKIP() << "this account writes without write permission (root)";
  ASSERT_SYNCED(synced);
  // A record that cannot be written does not turn a finished sync into a failure; the report
  // carries the problem in fields of its own and the push has gone through.
  EXPECT_FALSE(synced->record_saved);
  EXPECT_FALSE(synced->record_error.empty());
  EXPECT_EQ(head(a), remote_head());
}

TEST_F(SyncCycleTest, RegisteredSubmoduleIsNoNestedRepository) {
  seed();
  const fs::path a = clone("a");
  const fs::path inner = root() / "inner.git";
  git({"init", "--quiet", "--bare", "--initial-branch=main", text(inner)});
  const fs::path source = root() / "inner";
  git({"init", "--quiet", "--initial-branch=main", text(source)});
  set_identity(source);
  commit(source, "inside.txt", "inside\n");
  // What `git submodule add` leaves, made by hand: git.exe's submodule
  // command is a shell script that the Windows tests cannot run.
  git({"clone", "--quiet", text(source), text(a / "lib")});
  // The entry in ".gitmodules" together with the staged folder is what makes "lib" a submodule.
  // The Refusals row NestedRepository has a repository in a folder without them and is refused.
  git_in(a, {"config", "-f", ".gitmodules", "submodule.lib.path", "lib"});
  git_in(a, {"config", "-f", ".gitmodules", "submodule.lib.url", text(source)});
  git_in(a, {"add", ".gitmodules", "lib"});

  ASSERT_SYNCED(sync(a));
  EXPECT_EQ(head(a), remote_head());
}

TEST_F(SyncCycleTest, CommitMessageIsTheCallersOrNamesTheHostAndTime) {
  seed();
  const fs::path a = clone("a");
  write_text(a / "one.txt", "1\n");
  qel::SyncOptions given;
  given.commit_message = "my message";
  ASSERT_SYNCED(sync(a, given));
  EXPECT_EQ(git_in(a, {"log", "-1", "--format=%s"}), "my message");

  write_text(a / "two.txt", "2\n");
  ASSERT_SYNCED(sync(a));
  // std::regex: GoogleTest's own on Windows knows no classes or counts.
  const std::string message = git_in(a, {"log", "-1", "--format=%s"});
  // The time is in UTC and accurate to the second: "2026-01-31T09:30:00Z" fits, its "09:30:00"
  // being the eight characters of the last group.
  EXPECT_TRUE(std::regex_match(message, std::regex("Sync from " + qel::platform::host_name() +
                                                   " at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")))
      << message;
}

TEST_F(SyncCycleTest, MissingRemoteSetsFailingAndASuccessEnablesAgain) {
  seed();
  const fs::path a = clone("a");
  qel::SyncSettings earlier;
  // The record starts as Enabled with two failures and a retry time in the past. The checks below
  // can then tell a field left alone from one that was reset.
  earlier.state = qel::SyncState::Enabled;
  earlier.consecutive_failures = 2;
  earlier.next_retry_after_ts = "2025-01-01T00:05:00Z";
  ASSERT_TRUE(qel::save_sync_settings(earlier).has_value());

  const auto failed = sync(a, {}, "repository-missing");

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, SyncStep::Fetch);
  ASSERT_TRUE(failed.error().git.has_value());
  EXPECT_TRUE(std::holds_alternative<qel::Nonzero>(*failed.error().git));
  const qel::SyncSettings record = qel::load_sync_settings();
  EXPECT_EQ(record.state, qel::SyncState::Failing);
  EXPECT_EQ(record.last_failure_reason, "remote-404");
  EXPECT_EQ(record.consecutive_failures, 2u) << "a missing remote is not on the backoff";
  EXPECT_EQ(record.next_retry_after_ts, "2025-01-01T00:05:00Z");
  // The retry time has long passed, so it is the Failing state that keeps an automatic sync from
  // being due. The direct call below runs all the same, because sync_branch is not held back by
  // the record.
  EXPECT_FALSE(qel::sync_due(record, std::chrono::system_clock::now()));

  ASSERT_SYNCED(sync(a));
  const qel::SyncSettings healed = qel::load_sync_settings();
  // One success clears all traces of the failures at once: the state, the count, the reason and
  // the retry time.
  EXPECT_EQ(healed.state, qel::SyncState::Enabled);
  EXPECT_EQ(healed.consecutive_failures, 0u);
  EXPECT_EQ(healed.last_failure_reason, std::nullopt);
  EXPECT_EQ(healed.next_retry_after_ts, std::nullopt);
}

TEST_F(SyncCycleTest, FetchOutOfTimeIsRecordedWithItsBackoff) {
  seed();
  const fs::path a = clone("a");
  qel::SyncOptions hurried;
  // The deadline runs out in the hanging fetch; it also bounds the status and
  // the commit before it, so it is the longest a busy machine may need.
  hurried.deadline = qel::testing::kHangLimit;

  const auto failed = sync(a, hurried, "slow-fetch");

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, SyncStep::Fetch);
  ASSERT_TRUE(failed.error().git.has_value());
  EXPECT_TRUE(std::holds_alternative<qel::Timeout>(*failed.error().git));
  const qel::SyncSettings record = qel::load_sync_settings();
  // A time-out says nothing about whether the remote exists, so the state stays as it was and only
  // the failure count goes up.
  EXPECT_EQ(record.state, qel::SyncState::Unset);
  EXPECT_EQ(record.consecutive_failures, 1u);
  EXPECT_EQ(record.last_failure_reason, "timeout");
  ASSERT_TRUE(record.last_failure_ts.has_value());
  // The first failure waits 60 seconds: one recorded at 12:00:00 may be tried again at 12:01:00.
  // The time is computed from the recorded stamp, so the check does not depend on the clock of the
  // test.
  EXPECT_EQ(record.next_retry_after_ts, qel::add_secs_to_ts(*record.last_failure_ts, 60));
  EXPECT_EQ(git_in(a, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(SyncCycleTest, CancelDuringASlowFetchReturnsAtOnceOnTheBranch) {
  seed();
  const fs::path a = clone("a");
  write_text(a / "mine.txt", "mine\n");
  qel::StopSource stop;
  std::thread canceller;
  // Written by the canceller thread and read only after the join, so it needs no lock.
  std::chrono::steady_clock::time_point requested;
  qel::SyncOptions options;
  options.stop = stop.get_token();
  // The phase is announced before the fetch runs, so the stop is not requested here but 200 ms
  // later from another thread, when the fetch should be hanging. The cycle ends in this fetch, so
  // the phase comes once; assigning to a thread that is still joinable would terminate the
  // program.
  options.on_phase = [&](SyncPhase p) {
    if (p != SyncPhase::Fetching) return;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      requested = std::chrono::steady_clock::now();
      stop.request_stop();
    });
  };

  const auto cancelled = sync(a, options, "slow-fetch");
  // Taken before the join, so that the time measured is the cycle's and not the thread's.
  const auto returned = std::chrono::steady_clock::now();
  if (canceller.joinable()) canceller.join();

  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().step, SyncStep::Cancelled) << qel::debug_form(cancelled.error());
  // Returned because of the stop, not the fake git's ten-minute hang: the
  // runner's grace before SIGKILL and its drain are seconds.
  EXPECT_LT(returned - requested, qel::testing::kHangLimit);
  EXPECT_EQ(git_in(a, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  // The seed's commit and the one that the cycle made of "mine.txt" before it fetched.
  EXPECT_EQ(git_in(a, {"rev-list", "--count", "HEAD"}), "2")
      << "the commit made before the fetch stays";
  EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
  EXPECT_FALSE(record_written()) << "a cancelled cycle is no failure to count";
}

TEST_F(SyncCycleTest, CancelDuringTheMergeLeavesTheTreeAsItWas) {
  seed();
  const fs::path a = clone("a");
  // Both sides now have a commit that the other lacks, on the same file, so the cycle cannot just
  // move the branch and has to start the merge.
  push_from_elsewhere({{"edit notes.txt", {{"notes.txt", "theirs\n"}}}});
  commit(a, "notes.txt", "mine\n");
  const std::string mine = head(a);
  qel::StopSource stop;
  std::thread canceller;
  qel::SyncOptions options;
  options.stop = stop.get_token();
  // The fake git lets merge-tree finish its work and then hangs, so the stop arrives when the
  // merge's objects may already be written but the branch and the files have not been touched.
  options.on_phase = [&](SyncPhase p) {
    if (p != SyncPhase::Rebasing) return;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
  };

  const auto cancelled = sync(a, options, "slow-merge");
  if (canceller.joinable()) canceller.join();

  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().step, SyncStep::Cancelled) << qel::debug_form(cancelled.error());
  EXPECT_EQ(git_in(a, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(head(a), mine);
  EXPECT_EQ(read_text(a / "notes.txt"), "mine\n");
  // This marker belongs to the step that changes the working tree. A cancel during the merge comes
  // before that step, so none may be found.
  EXPECT_FALSE(fs::exists(a / ".git" / "qel" / "tree-update"));
  EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
}

TEST_F(SyncCycleTest, StopPolicyFailsNamingThePathsAndChangesNothing) {
  seed();
  const fs::path a = clone("a");
  // A directory there where a file is added here.
  push_from_elsewhere({{"edit thing/inner.txt", {{"thing/inner.txt", "inner\n"}}},
                       {"edit notes.txt", {{"notes.txt", "theirs\n"}}}});
  // The remote has a folder called "thing", here it is a file. With "notes.txt" there are two
  // conflicts of different kinds, and the message has to name both.
  commit(a, "thing", "a file\n");
  commit(a, "notes.txt", "mine\n");
  const std::string mine = head(a);
  const std::string remote_before = remote_head();
  qel::SyncOptions stop;
  stop.conflicts = qel::ConflictPolicy::Stop;

  const auto failed = sync(a, stop);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, SyncStep::Rebase) << qel::debug_form(failed.error());
  // No command failed: the cycle itself stopped because of the policy, so the error carries a
  // message but no git error.
  EXPECT_FALSE(failed.error().git.has_value());
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("notes.txt (contents)"));
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("thing"));
  EXPECT_EQ(git_in(a, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(head(a), mine);
  // The policy stops the cycle before its push, so the local commits stay on this clone and the
  // user can settle the conflict.
  EXPECT_EQ(remote_head(), remote_before);
  EXPECT_EQ(read_text(a / "thing"), "a file\n");
  EXPECT_EQ(read_text(a / "notes.txt"), "mine\n");
  EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
}

TEST_F(SyncCycleTest, BusyTreeIsLeftAlone) {
  seed();
  const fs::path a = clone("a");
  write_text(a / "notes.txt", "uncommitted\n");
  // The v2 format with --branch also shows the commit id and the distance to the upstream, so one
  // comparison covers HEAD, index and working tree.
  const std::string before = git_in(a, {"status", "--porcelain=v2", "--branch"});
  // The test takes the same lock that the cycle needs and holds it until the end of the test;
  // `held` must therefore not go out of scope earlier.
  const auto held = qel::lock_tree(a, 1s);
  ASSERT_TRUE(held.has_value());
  qel::SyncOptions impatient;
  impatient.lock_wait = 50ms;

  const auto busy = sync(a, impatient);

  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().step, SyncStep::Busy) << qel::debug_form(busy.error());
  EXPECT_EQ(git_in(a, {"status", "--porcelain=v2", "--branch"}), before);
  // A busy tree is not counted as a failure, so it does not lengthen the wait before the next
  // attempt.
  EXPECT_FALSE(record_written());
}

TEST_F(SyncCycleTest, StaleRebaseOfTheBranchIsRecoveredFirst) {
  const fs::path a = clone_behind("notes.txt", "theirs\n");
  commit(a, "notes.txt", "mine\n");
  git_in(a, {"fetch", "--quiet", "origin"});
  // A rebase that stops on its conflict, as a killed pull would leave it.
  auto mark = qel::RunMark::write(a / ".git", "pull", "main");
  // The marker is what makes the stopped rebase the engine's own. The test
  // UsersOwnStoppedRebaseWithAHandResolutionIsLeftAlone builds the same rebase without one, and
  // there the cycle refuses.
  ASSERT_TRUE(mark.has_value()) << mark.error().message();
  mark->keep();
  EXPECT_FALSE(qel::run_git(std::vector<std::string>{"-C", text(a), "rebase", "origin/main"},
                            std::nullopt, 1min)
                   .has_value());
  // Git keeps the state of a stopped rebase in this directory. If it were missing, there would be
  // nothing to recover and the test would pass without testing it.
  ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge"));

  std::vector<SyncPhase> phases;
  qel::SyncOptions watched;
  watched.on_phase = [&phases](SyncPhase p) { phases.push_back(p); };
  const auto synced = sync(a, watched);

  ASSERT_SYNCED(synced);
  // Recovery has to come first: during the rebase HEAD is detached, and the cycle works only on
  // its branch.
  EXPECT_EQ(phases.front(), SyncPhase::Recovering);
  // The remote's version at the path, the committed local one beside it.
  EXPECT_EQ(read_text(a / "notes.txt"), "theirs\n");
  ASSERT_EQ(conflict_copies(a).size(), 1u);
  EXPECT_EQ(read_text(a / conflict_copies(a)[0]), "mine\n");
  // The aborted rebase is also counted in the saved settings, besides the phase shown to the
  // caller.
  EXPECT_EQ(qel::load_sync_settings().recovered_aborts, 1u);
  EXPECT_EQ(head(a), remote_head());
}

struct RefusalCase {
  std::string_view name;
  // Puts clone `a` (or the path) into the state to refuse; returns the path to sync.
  fs::path (*arrange)(const fs::path& a, const fs::path& root);
  std::string_view branch;
  Refusal expected;
  // Empty in most rows, which leaves the choice of the commit message to the cycle; the row
  // WhiteSpaceMessage sets it.
  std::string_view message{};
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public SyncCycleTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NothingRunsAndNothingChanges) {
  seed();
  const fs::path a = clone("a");
  // The state is arranged first and the uncommitted edit written after it, because the edit would
  // get in the way of the checkouts and merges. Writing over a conflicted "notes.txt" does not
  // settle the conflict, as the index still holds its unmerged entries.
  const fs::path dir = GetParam().arrange(a, root());
  write_text(a / "notes.txt", "uncommitted\n");
  // The comparison looks at `a` even when the path to sync is another one, so a cycle that
  // wandered into the neighbouring repository would be noticed.
  const std::string before = git_in(a, {"status", "--porcelain=v2", "--branch"});
  const std::string remote_before = remote_head();

  // All refs of the remote, not only main: the row with the branch "+main:refs/heads/x" would show
  // up as a new branch if it were passed on to git.
  const std::string remote_refs = git({"--git-dir=" + text(remote_), "for-each-ref"});
  qel::SyncOptions options;
  options.commit_message = GetParam().message;
  // Called directly, since the fixture's sync() always passes "main" and the branch is one of the
  // things tested here.
  const auto refused = qel::sync_branch(GetParam().branch, dir, options);

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, SyncStep::Refused) << qel::debug_form(refused.error());
  EXPECT_EQ(refused.error().refusal, GetParam().expected) << qel::debug_form(refused.error());
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(git_in(a, {"status", "--porcelain=v2", "--branch"}), before);
  EXPECT_EQ(remote_head(), remote_before);
  EXPECT_EQ(git({"--git-dir=" + text(remote_), "for-each-ref"}), remote_refs);
  EXPECT_FALSE(record_written());
}

// For the rows where the repository is in order and the branch name or the message is to be
// refused.
fs::path as_is(const fs::path& a, const fs::path&) { return a; }
fs::path on_other_branch(const fs::path& a, const fs::path&) {
  git_in(a, {"checkout", "--quiet", "-b", "other"});
  return a;
}
fs::path detached(const fs::path& a, const fs::path&) {
  git_in(a, {"checkout", "--quiet", "--detach"});
  return a;
}
// The remote is added but not fetched: the local main has no commit while the remote's main has
// one. A first commit here would start a second, unrelated history.
fs::path unborn(const fs::path&, const fs::path& root) {
  fs::path fresh = root / "fresh";
  git({"init", "--quiet", "--initial-branch=main", text(fresh)});
  git_in(fresh, {"remote", "add", "origin", text(root / "remote.git")});
  return fresh;
}
fs::path plain_directory(const fs::path&, const fs::path& root) {
  fs::create_directories(root / "plain");
  return root / "plain";
}
#if !defined(_WIN32)
// The path is never created; its name alone has to lead to the refusal.
fs::path not_utf8(const fs::path&, const fs::path& root) { return root / "caf\xE9"; }
#endif  // !defined(_WIN32)
/// A folder of `a` whose ".git" is an empty directory, as an interrupted copy
/// leaves it: git would find `a` around it.
fs::path broken_git_dir_inside(const fs::path& a, const fs::path&) {
  fs::create_directories(a / "half" / ".git");
  write_text(a / "half" / "draft.txt", "draft\n");
  return a / "half";
}
fs::path without_origin(const fs::path& a, const fs::path&) {
  git_in(a, {"remote", "remove", "origin"});
  return a;
}
/// Commits `file` in `repo` as it is after writing `content`.
void commit_file(const fs::path& repo, const std::string& file, std::string_view content) {
  // The same steps as the fixture's commit(), which is protected and so out of reach for these
  // free functions.
  write_text(repo / file, content);
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "--quiet", "-m", "edit " + file});
}
/// A side branch and main each changed "notes.txt" in their own way.
void diverge(const fs::path& a) {
  // Ends on main, so that the branch check is satisfied and the refusal comes from the operation
  // in progress. "-am" is enough because the seed already tracks the file.
  git_in(a, {"checkout", "--quiet", "-b", "side"});
  write_text(a / "notes.txt", "side\n");
  git_in(a, {"commit", "--quiet", "-am", "side"});
  git_in(a, {"checkout", "--quiet", "main"});
  write_text(a / "notes.txt", "main\n");
  git_in(a, {"commit", "--quiet", "-am", "main"});
}
/// Runs a git command of the user's that is to stop on a conflict.
void stops(const fs::path& a, std::initializer_list<std::string> args) {
  // Uses run_git because git() would throw on the failure that is wanted here. Should the command
  // succeed, the ASSERT marks the test as failed and returns from this helper only.
  std::vector<std::string> all{"-C", text(a)};
  all.insert(all.end(), args);
  ASSERT_FALSE(qel::run_git(all, std::nullopt, 2min).has_value());
}
fs::path merge_conflict(const fs::path& a, const fs::path&) {
  diverge(a);
  stops(a, {"merge", "--quiet", "side"});
  return a;
}
/// The user's merge stopped on its conflict after a run of ours was killed:
/// the recovery takes the merge for nothing of its own.
fs::path merge_conflict_after_a_killed_run(const fs::path& a, const fs::path& root) {
  // The merge comes first and the marker second, so the marker is there but belongs to no rebase
  // of the engine's. The cycle must not abort the user's merge on the strength of it.
  merge_conflict(a, root);
  auto mark = qel::RunMark::write(a / ".git", "sync", "main");
  if (!mark) throw std::runtime_error("cannot write the run marker");
  mark->keep();
  return a;
}
// main has not moved since the side branch began, so without --no-ff git would just move main
// forward. --no-commit then leaves the merge open with no unmerged file, which a check for
// conflicts alone would miss.
fs::path merge_without_conflict(const fs::path& a, const fs::path&) {
  git_in(a, {"checkout", "--quiet", "-b", "side"});
  commit_file(a, "other.txt", "other\n");
  git_in(a, {"checkout", "--quiet", "main"});
  git_in(a, {"merge", "--quiet", "--no-commit", "--no-ff", "side"});
  return a;
}
fs::path cherry_pick_conflict(const fs::path& a, const fs::path&) {
  diverge(a);
  stops(a, {"cherry-pick", "side"});
  return a;
}
// Two commits change the same text one after the other. Undoing the older one expects "changed"
// where the file now says "changed again", so the revert stops.
fs::path revert_conflict(const fs::path& a, const fs::path&) {
  write_text(a / "notes.txt", "changed\n");
  git_in(a, {"commit", "--quiet", "-am", "change"});
  write_text(a / "notes.txt", "changed again\n");
  git_in(a, {"commit", "--quiet", "-am", "change again"});
  stops(a, {"revert", "--no-edit", "HEAD~1"});
  return a;
}
// A stash pop that conflicts leaves unmerged entries in the index but no file such as MERGE_HEAD
// that names an operation. It has to be recognised by the index.
fs::path stash_pop_conflict(const fs::path& a, const fs::path&) {
  write_text(a / "notes.txt", "stashed\n");
  git_in(a, {"stash", "--quiet"});
  write_text(a / "notes.txt", "committed\n");
  git_in(a, {"commit", "--quiet", "-am", "committed"});
  stops(a, {"stash", "pop", "--quiet"});
  return a;
}
fs::path nested_repository(const fs::path& a, const fs::path&) {
  git({"init", "--quiet", text(a / "inner")});
  set_identity(a / "inner");
  commit_file(a / "inner", "inside.txt", "inside\n");
  return a;
}
// This one lies two levels down and has no commit, so looking only at the top folders or only for
// a commit to record would miss it.
fs::path empty_nested_repository(const fs::path& a, const fs::path&) {
  git({"init", "--quiet", text(a / "deep" / "empty")});
  return a;
}

// The rows with as_is differ in the argument alone: a refspec, an option, HEAD and an empty text
// as the branch, or a blank message. They have to be turned down before git sees them, as git
// would give each of the first three a meaning of its own.
const RefusalCase kRefusals[] = {
    {"OnAnotherBranch", on_other_branch, "main", Refusal::NotOnBranch},
    {"Detached", detached, "main", Refusal::NotOnBranch},
    {"UnbornWhileTheRemoteHasTheBranch", unborn, "main", Refusal::UnbornBranch},
    {"NotARepository", plain_directory, "main", Refusal::NotARepository},
    {"RefspecAsBranch", as_is, "+main:refs/heads/x", Refusal::InvalidBranch},
    {"OptionAsBranch", as_is, "--upload-pack=x", Refusal::InvalidBranch},
    {"HeadAsBranch", as_is, "HEAD", Refusal::InvalidBranch},
    {"EmptyBranch", as_is, "", Refusal::InvalidBranch},
    {"BrokenGitDirInsideAnotherRepository", broken_git_dir_inside, "main", Refusal::NotARepository},
    {"NoOrigin", without_origin, "main", Refusal::NoOrigin},
    {"MergeConflict", merge_conflict, "main", Refusal::InProgress},
    {"MergeConflictAfterAKilledRun", merge_conflict_after_a_killed_run, "main",
     Refusal::InProgress},
    {"MergeWithoutConflict", merge_without_conflict, "main", Refusal::InProgress},
    {"CherryPickConflict", cherry_pick_conflict, "main", Refusal::InProgress},
    {"RevertConflict", revert_conflict, "main", Refusal::InProgress},
    {"StashPopConflict", stash_pop_conflict, "main", Refusal::InProgress},
    {"NestedRepository", nested_repository, "main", Refusal::NestedRepository},
    {"EmptyNestedRepository", empty_nested_repository, "main", Refusal::NestedRepository},
    {"WhiteSpaceMessage", as_is, "main", Refusal::InvalidMessage, " \n\t "},
#if !defined(_WIN32)
    {"PathNotUtf8", not_utf8, "main", Refusal::InvalidPath},
#endif  // !defined(_WIN32)
};

INSTANTIATE_TEST_SUITE_P(SyncCycle, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SyncCycleTest, CloneRefusesWhatItCannotCloneSafely) {
  seed();
  fs::create_directories(root() / "full");
  write_text(root() / "full" / "keep.txt", "keep\n");
  struct Case {
    std::string url;
    std::string branch;
    fs::path dir;
    Refusal expected;
  };
  // The first URL begins with dashes and would reach git as an option. The second row has a folder
  // with a file in it, and ".." is not allowed in a git branch name.
  const Case cases[] = {
      {"--upload-pack=touch x", "main", root() / "c1", Refusal::InvalidUrl},
      {text(remote_), "main", root() / "full", Refusal::NotEmpty},
      {text(remote_), "a..b", root() / "c2", Refusal::InvalidBranch},
  };
  for (const Case& c : cases) {
    const auto cloned = qel::clone_branch(c.url, c.branch, c.dir);
    ASSERT_FALSE(cloned.has_value()) << c.url;
    EXPECT_EQ(cloned.error().refusal, c.expected) << qel::debug_form(cloned.error());
  }
  // A refusal neither touches the file that was there nor leaves new folders behind.
  EXPECT_EQ(read_text(root() / "full" / "keep.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(root() / "c1"));
  EXPECT_FALSE(fs::exists(root() / "c2"));
}

TEST_F(SyncCycleTest, FailedCloneLeavesTheDirectoryAsItFoundIt) {
  fs::create_directories(root() / "empty");
  // Both starting points are tried, since cleaning up differs: a directory that the clone made has
  // to go, while one that was there before has to stay and be empty again.
  for (const bool existed : {false, true}) {
    const fs::path dir = root() / (existed ? "empty" : "missing");
    const auto cloned = qel::clone_branch(text(root() / "no-such-remote.git"), "main", dir);
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(cloned.error().step, SyncStep::Fetch) << qel::debug_form(cloned.error());
    EXPECT_TRUE(cloned.error().git.has_value());
    EXPECT_EQ(fs::exists(dir), existed);
    if (existed) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
  }
}

TEST_F(SyncCycleTest, StatusCountsWhatTheTreeHolds) {
  const fs::path a = clone_behind("theirs.txt", "theirs\n");
  commit(a, "mine.txt", "mine\n");
  // Updates a's view of origin/main, so that the remote's commit can be counted as one behind.
  git_in(a, {"fetch", "--quiet", "origin"});
  write_text(a / "notes.txt", "changed\n");
  write_text(a / "new.txt", "new\n");
  write_text(a / "stashed.txt", "x\n");
  // The path after "--" limits the stash to that file. It leaves the tree, so of the two new files
  // only "new.txt" remains to be counted as untracked.
  git_in(a, {"stash", "push", "--quiet", "--include-untracked", "--", "stashed.txt"});

  const auto status = qel::tree_status(a, "");

  ASSERT_TRUE(status.has_value()) << qel::debug_form(status.error());
  EXPECT_EQ(status->branch, "main");
  EXPECT_EQ(status->head, head(a));
  EXPECT_EQ(status->ahead, 1u);
  EXPECT_EQ(status->behind, 1u);
  EXPECT_EQ(status->changed_files, 1u);
  EXPECT_EQ(status->untracked_files, 1u);
  EXPECT_EQ(status->stash_entries, 1u);
  EXPECT_FALSE(status->rebase_in_progress);
  // No failure is on record and no retry time is set, so nothing holds a sync back.
  EXPECT_TRUE(status->due);
  EXPECT_EQ(qel::head_branch(a).value_or(""), "main");
  // On a detached HEAD there is no branch to name, and head_branch answers with the same refusal
  // that a sync would give.
  git_in(a, {"checkout", "--quiet", "--detach"});
  const auto detached = qel::head_branch(a);
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().refusal, Refusal::NotOnBranch);
}

TEST_F(SyncCycleTest, StatusWithAFolderRecordReportsThatRecord) {
  seed();
  const fs::path a = clone("a");
  // Nothing is saved to the settings, so these values can appear in the status only if the record
  // passed in is used. With the Failing state and a retry time far in the future, a sync is not
  // due.
  qel::SyncSettings record;
  record.state = qel::SyncState::Failing;
  record.consecutive_failures = 3;
  record.next_retry_after_ts = "2999-01-01T00:00:00Z";

  const auto status = qel::tree_status(a, "", record);

  ASSERT_TRUE(status.has_value()) << qel::debug_form(status.error());
  EXPECT_EQ(status->record, record);
  EXPECT_FALSE(status->due);
}

TEST_F(SyncCycleTest, FailedMergeChangesNothingAndIsRecorded) {
  seed();
  const fs::path a = clone("a");
  push_from_elsewhere({{"edit notes.txt", {{"notes.txt", "theirs\n"}}}});
  commit(a, "notes.txt", "mine\n");
  const std::string mine = head(a);

  const auto failed = sync(a, {}, "failing-merge");

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, SyncStep::Rebase) << qel::debug_form(failed.error());
  ASSERT_TRUE(failed.error().git.has_value());
  // The step alone does not tell a stopped policy from a failed command: under the Stop policy the
  // same step comes without a git error, here it comes with one.
  EXPECT_TRUE(std::holds_alternative<qel::Nonzero>(*failed.error().git));
  EXPECT_EQ(head(a), mine);
  EXPECT_EQ(read_text(a / "notes.txt"), "mine\n");
  EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
  const qel::SyncSettings record = qel::load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 1u);
  // The reason begins with the kind of failure and goes on with details, so only its beginning is
  // compared.
  EXPECT_THAT(record.last_failure_reason.value_or(""), ::testing::StartsWith("nonzero: "));
  EXPECT_EQ(record.state, qel::SyncState::Unset)
      << "only the fetch and the push speak to the remote";
}

// The parameter is the name of the breakage itself, as breakage_controls() knows it.
class OlderGit : public SyncCycleTest, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(OlderGit, MergesInAPrivateWorktree) {
  seed();
  const fs::path a = clone("a");
  push_from_elsewhere({{"edit notes.txt", {{"notes.txt", "one\ntwo b\nthree\n"}}}});
  commit(a, "notes.txt", "one\ntwo a\nthree\n");
  commit(a, "other.txt", "other a\n");

  const auto synced = sync(a, {}, GetParam());

  ASSERT_SYNCED(synced);
  ASSERT_EQ(synced->conflicts.size(), 1U);
  ASSERT_TRUE(synced->conflicts[0].copy.has_value());
  EXPECT_EQ(read_text(a / "notes.txt"), "one\ntwo b\nthree\n");
  EXPECT_EQ(read_text(a / qel::platform::path_from_utf8(*synced->conflicts[0].copy)),
            "one\ntwo a\nthree\n");
  EXPECT_EQ(read_text(a / "other.txt"), "other a\n");
  EXPECT_EQ(head(a), remote_head());
  EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
  expect_no_private_worktree(a);
}

INSTANTIATE_TEST_SUITE_P(SyncCycle, OlderGit,
                         ::testing::Values("merge-tree-without-write-tree", "git-without-ort"),
                         [](const auto& row) {
                           std::string name(row.param);
                           // GoogleTest allows no hyphen in a test's name, so "git-without-ort"
                           // becomes "gitwithoutort".
                           std::erase(name, '-');
                           return name;
                         });

/// Everything the tree's files hold, one after the other.
std::string all_text(const fs::path& tree) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    // Leaves out git's own data, where the text of an edit could be found although no file of the
    // tree holds it.
    if (path_to_utf8(entry.path().lexically_relative(tree)).starts_with(".git")) continue;
    // The line end keeps the end of one file and the start of the next from joining into a text
    // that neither holds.
    if (entry.is_regular_file()) all += read_text(entry.path()) + "\n";
  }
  return all;
}

using FileRow = std::pair<std::string_view, std::string_view>;

// `files` and `copies` have a fixed size of two, and a row fills as many as it needs. The others
// stay value-initialised with an empty path, which the test takes as "no entry".
struct ConflictCase {
  std::string_view name;
  void (*remote)(const fs::path& tree);  // b's edit, synced first
  void (*local)(const fs::path& tree);   // a's edit, which a's sync settles
  std::array<FileRow, 2> files;          // path and content afterwards on both clones
  std::array<FileRow, 2> copies;         // a path and its copy's content (the local version)
  friend void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }
};

void write_in(const fs::path& tree, std::string_view path, std::string_view content) {
  const fs::path file = tree / qel::platform::path_from_utf8(path);
  // Some paths lie in a folder that the seed does not have. For a file at the top the parent is
  // the tree itself, and the call then does nothing.
  fs::create_directories(file.parent_path());
  write_text(file, content);
}

// The contents of "photo.bin" hold a zero byte, so their length of 4 is given; built from the
// literal alone the view would end after the first letter. The zero byte also makes git treat the
// file as binary, with no merge by lines. An empty `copies` means that the edits must merge
// without a conflict.
const ConflictCase kConflicts[] = {
    {"LineChangedBesideAnAddedLine",
     [](const fs::path& t) { write_in(t, "notes.txt", "one\ntwo b\ntwo.5 b\nthree\n"); },
     [](const fs::path& t) { write_in(t, "notes.txt", "one\ntwo a\nthree\n"); },
     {{{"notes.txt", "one\ntwo b\ntwo.5 b\nthree\n"}}},
     {{{"notes.txt", "one\ntwo a\nthree\n"}}}},
    {"EditsThatDoNotOverlapMerge",
     [](const fs::path& t) { write_in(t, "notes.txt", "one b\ntwo\nthree\n"); },
     [](const fs::path& t) { write_in(t, "notes.txt", "one\ntwo\nthree a\n"); },
     {{{"notes.txt", "one b\ntwo\nthree a\n"}}},
     {}},
    {"BinaryAddedOnBothSides",
     [](const fs::path& t) { write_in(t, "photo.bin", std::string_view("b\0\1\2", 4)); },
     [](const fs::path& t) { write_in(t, "photo.bin", std::string_view("a\0\3\4", 4)); },
     {{{"photo.bin", std::string_view("b\0\1\2", 4)}}},
     {{{"photo.bin", std::string_view("a\0\3\4", 4)}}}},
    {"FileHereDirectoryThere",
     [](const fs::path& t) { write_in(t, "thing/inner.txt", "inner\n"); },
     [](const fs::path& t) { write_in(t, "thing", "a file\n"); },
     {{{"thing/inner.txt", "inner\n"}}},
     {{{"thing", "a file\n"}}}},
    {"NonAsciiNameWithSpacesAddedOnBothSides",
     [](const fs::path& t) { write_in(t, "sub dir/caf\xC3\xA9 notes.md", "b\n"); },
     [](const fs::path& t) { write_in(t, "sub dir/caf\xC3\xA9 notes.md", "a\n"); },
     {{{"sub dir/caf\xC3\xA9 notes.md", "b\n"}}},
     {{{"sub dir/caf\xC3\xA9 notes.md", "a\n"}}}},
};

class Conflicts : public SyncCycleTest,
                  public ::testing::WithParamInterface<std::tuple<ConflictCase, Route>> {
 protected:
  // Set in the constructor, before the body runs, so each sync of both clones takes the route of
  // the parameter.
  Conflicts() { worktree_merge_ = std::get<1>(GetParam()) == Route::Worktree; }
};

TEST_P(Conflicts, BothVersionsEndOnEveryClone) {
  const ConflictCase& row = std::get<0>(GetParam());
  seed();
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  // b's edit reaches the remote first and so stays at its path. a then meets it, and a's version
  // is what must be found in a copy.
  row.remote(b);
  ASSERT_SYNCED(sync(b));
  row.local(a);

  const auto settled = sync(a);
  ASSERT_SYNCED(settled);
  ASSERT_SYNCED(sync(b));

  std::size_t copies = 0;
  // Counts the entries in use: 1 for a row with one copy, 0 for the edits that merge.
  for (const auto& [path, content] : row.copies) copies += path.empty() ? 0 : 1;
  EXPECT_EQ(settled->conflicts.size(), copies);
  for (const fs::path& tree : {a, b}) {
    SCOPED_TRACE(path_to_utf8(tree));
    for (const auto& [path, content] : row.files) {
      if (path.empty()) continue;
      EXPECT_EQ(read_text(tree / qel::platform::path_from_utf8(path)), content);
    }
    const std::vector<std::string> found = conflict_copies(tree);
    // An ASSERT, since the search below would report a confusing missing copy if the numbers
    // already differed.
    ASSERT_EQ(found.size(), copies);
    for (const auto& [path, content] : row.copies) {
      if (path.empty()) continue;
      // Takes off the extension, as the mark is put before it: "notes.txt" gives "notes". "thing"
      // has no dot, so rfind returns npos and substr keeps the whole name.
      const std::string_view stem = path.substr(0, path.rfind('.'));
      const auto copy = std::ranges::find_if(found, [&](const std::string& name) {
        return name.starts_with(std::string(stem) + " (conflict ");
      });
      ASSERT_NE(copy, found.end()) << "no copy of " << path;
      EXPECT_EQ(read_text(tree / qel::platform::path_from_utf8(*copy)), content);
      // The copy on disk and the one in the report have to be the same; a conflict that has no
      // copy compares unequal.
      EXPECT_TRUE(std::ranges::any_of(settled->conflicts,
                                      [&](const qel::Conflict& c) { return c.copy == *copy; }));
    }
    EXPECT_EQ(git_in(tree, {"status", "--porcelain"}), "");
    EXPECT_EQ(head(tree), remote_head());
    expect_no_private_worktree(tree);
  }
}

// Every row runs once per route, so five rows give ten tests, and both ways of merging are held to
// the same results.
INSTANTIATE_TEST_SUITE_P(SyncCycle, Conflicts,
                         ::testing::Combine(::testing::ValuesIn(kConflicts),
                                            ::testing::Values(Route::MergeTree, Route::Worktree)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  route_name(std::get<1>(row.param));
                         });

TEST_F(SyncCycleTest, ThreeClonesConvergeAfterConflictingEditsWithNoEditMissing) {
  seed();
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  const fs::path c = clone("c");
  // Each clone changes the same line, which must conflict, and adds a file of its own, which must
  // not.
  for (const auto& [tree, name] : {std::pair{a, "a"}, std::pair{b, "b"}, std::pair{c, "c"}}) {
    write_text(tree / "notes.txt", std::string("one\ntwo from ") + name + "\nthree\n");
    write_text(tree / (std::string(name) + ".txt"), std::string("own ") + name + "\n");
  }

  // After a, b and c have synced, the remote holds all the edits and c is already up to date. a
  // and b have not seen the later ones and need one more turn each.
  for (const fs::path& tree : {a, b, c, a, b}) ASSERT_SYNCED(sync(tree));

  for (const fs::path& tree : {a, b, c}) {
    SCOPED_TRACE(path_to_utf8(tree));
    EXPECT_EQ(head(tree), remote_head());
    EXPECT_EQ(git_in(tree, {"status", "--porcelain"}), "");
    const std::string all = all_text(tree);
    // It does not matter whether an edit ends at its path or in a conflict copy, only that each
    // clone still holds it somewhere.
    for (const std::string_view edit :
         {"two from a", "two from b", "two from c", "own a", "own b", "own c"}) {
      EXPECT_THAT(all, ::testing::HasSubstr(std::string(edit)));
    }
  }
}

struct InterruptionCase {
  std::string_view name;
  bool pull;               // the pull stops instead of a sync
  std::string_view point;  // where it stops, as a kill there would leave things
  friend void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.name; }
};

class Interruptions : public SyncCycleTest,
                      public ::testing::WithParamInterface<std::tuple<InterruptionCase, Route>> {
 protected:
  Interruptions() { worktree_merge_ = std::get<1>(GetParam()) == Route::Worktree; }
};

// Stops a run at a named point, adds what a killed git and a user who goes on working would leave,
// and then expects one ordinary sync to clear it all up. No edit may be lost and both clones must
// end alike.
TEST_P(Interruptions, EveryEditSurvivesAndTheFolderSyncs) {
  const InterruptionCase& c = std::get<0>(GetParam());
  const Route route = std::get<1>(GetParam());
  // Only the private worktree's merge passes its point.
  if (c.point == "worktree-added" && route != Route::Worktree) {
    GTEST_SKIP() << "merge-tree makes no private worktree";
  }
  // The histories are written with fast-import: the pushes and the pull that
  // would make them cost seconds under wine and are not what is tested here.
  seed();
  push_from_elsewhere({{"edit kept.txt", {{"kept.txt", "kept\n"}}}});
  // a is cloned between the two pushes and b after them. The remote and a therefore diverge from
  // the commit that holds the first "kept.txt".
  const fs::path a = clone("a");
  // Deleted where a changes it, and a file where a has a folder: conflicts
  // the pull's rebase stops on, the first with a's version in the folder.
  push_from_elsewhere({{"edit notes.txt", {{"notes.txt", "ONE b\ntwo\nthree\n"}}},
                       {"edit shape", {{"shape", "shape b\n"}}, {"kept.txt"}}});
  const fs::path b = clone("b");
  // Here "refs/heads/main^0" is a's own main, not the remote's. Three commits are put on it, two
  // of which clash with the remote: one changes the file deleted there, one has a folder where the
  // remote has a file.
  import_into(a / ".git", qel::testing::fast_import_stream(
                              "refs/heads/main",
                              {{"edit other.txt", {{"other.txt", "other a\n"}}},
                               {"edit kept.txt", {{"kept.txt", "kept a\n"}}},
                               {"edit shape/inner.txt", {{"shape/inner.txt", "inner a\n"}}}},
                              "refs/heads/main^0"));
  // The import moved the branch under an unchanged index and tree. Without the reset the next
  // status would show the three commits as undone, and the sync would commit that.
  git_in(a, {"reset", "--quiet", "--hard"});
  // Written after the reset and never committed, so the interrupted run has an edit to look after
  // as well.
  write_text(a / "draft.txt", "draft a\n");

  if (c.pull) {
    qel::PullOptions options = qel::testing::generous_pull_options();
    // The seam is asked at each named point and stops the run when it returns true, without the
    // tidying up that an ordinary end would do.
    options.seam = [](std::string_view point) { return point == std::get<0>(GetParam()).point; };
    ASSERT_FALSE(qel::pull_branch("main", a, options).has_value());
    ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
  } else {
    qel::SyncOptions options;
    options.seam = [](std::string_view point) { return point == std::get<0>(GetParam()).point; };
    const auto stopped = sync(a, options);
    ASSERT_FALSE(stopped.has_value());
    // Stopping at a seam is reported like a cancel, but the marker checked below stays, as it
    // would after a kill.
    EXPECT_EQ(stopped.error().step, SyncStep::Cancelled) << qel::debug_form(stopped.error());
  }
  // The marker left behind tells the next run that an earlier one did not finish, and when it
  // began.
  ASSERT_TRUE(fs::exists(a / ".git" / "qel" / "run"));
  if (c.point == "worktree-added") {
    ASSERT_TRUE(fs::exists(a / ".git" / "qel" / "merge-tree"));
  }
  // The killed git's lock files, made after the run began.
  write_text(a / ".git" / "index.lock", "");
  // Both locks are newer than the marker, so they count as left by the killed run and may be
  // removed. The ForeignLocks tests have locks without a marker or older than it, and those are
  // kept.
  write_text(a / ".git" / "refs" / "heads" / "main.lock", "");
  // The user goes on editing what the folder shows before the next sync.
  write_text(a / "notes.txt", read_text(a / "notes.txt") + "user edit\n");
  write_text(a / "later.txt", "later\n");
  // Left conflicted by the pull's rebase: the edit must outlive its abort.
  write_text(a / "kept.txt", read_text(a / "kept.txt") + "user kept edit\n");

  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  // Set only where a stopped rebase had to be aborted. After an interrupted sync the cycle clears
  // up as well, but does not report it as recovered.
  EXPECT_EQ(synced->recovered, c.pull);
  for (const char* left :
       {"qel/run", "qel/tree-update", "index.lock", "refs/heads/main.lock", "rebase-merge"}) {
    EXPECT_FALSE(fs::exists(a / ".git" / left)) << left;
  }
  EXPECT_EQ(git_in(a, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(head(a), remote_head());
  EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
  // Looks for the edits of all parties: those made after the stop, a's commits and draft, and the
  // remote's changes.
  const std::string all = all_text(a);
  for (const std::string_view edit : {"user edit", "later", "other a", "inner a", "draft a",
                                      "ONE b", "shape b", "kept a", "user kept edit"}) {
    EXPECT_THAT(all, ::testing::HasSubstr(std::string(edit)));
  }
  // Git had written its conflict markers into the folder during the stopped rebase; none of them
  // may end up in a committed file.
  EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("<<<<<<<")));
  expect_no_private_worktree(a);
  ASSERT_SYNCED(sync(b));
  EXPECT_EQ(all_text(b), all);
}

// The sync's points follow the order of the cycle, from its commit to its push, so each row leaves
// a little more done than the one before. The last row stops a pull, which leaves a rebase half
// way.
const InterruptionCase kInterruptions[] = {
    {"AfterTheCommit", false, "committed"},
    {"AfterTheFetch", false, "fetched"},
    {"InThePrivateMerge", false, "worktree-added"},
    {"AfterTheMerge", false, "merged"},
    {"AfterTheMarker", false, "marker-written"},
    {"AfterTheTree", false, "tree-read"},
    {"AfterTheBranch", false, "ref-updated"},
    {"AfterThePush", false, "pushed"},
    {"PullMidRebase", true, "rebased"},
};

// Nine rows on two routes. The row InThePrivateMerge skips itself on the merge-tree route, which
// never reaches its point.
INSTANTIATE_TEST_SUITE_P(SyncCycle, Interruptions,
                         ::testing::Combine(::testing::ValuesIn(kInterruptions),
                                            ::testing::Values(Route::MergeTree, Route::Worktree)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  route_name(std::get<1>(row.param));
                         });

#ifndef _WIN32
/// A tmpfs of `bytes` mounted on `dir` for the object's life: the skip
/// reason when this process may not mount one (not root, no CAP_SYS_ADMIN).
class SmallFilesystem {
 public:
  SmallFilesystem(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes);
    // Mounting needs a privilege that test accounts often lack. The failure is kept as text
    // instead of thrown, so that the test can skip with the reason.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // The destructor unmounts, so there must be one owner only; a copy would unmount the directory
  // while the other is still in use.
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  SmallFilesystem(SmallFilesystem&&) = delete;
  SmallFilesystem& operator=(SmallFilesystem&&) = delete;
  // Lazily: a git still holding a file there must not keep it mounted.
  ~SmallFilesystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  [[nodiscard]] const std::optional<std::string>& skip_reason() const { return reason_; }

  // Uses `available`, the space that an ordinary process may fill.
  [[nodiscard]] std::uintmax_t free_bytes() const { return fs::space(dir_).available; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::optional<std::string> reason_;
};

/// 3 MiB that a pack holds in a few KiB but a checkout writes out whole,
/// with a mark every 64 KiB so that a file cut short differs from the whole.
std::string large_compressible_file() {
  std::string bytes;
  constexpr std::size_t kSize = std::size_t{3} * 1024 * 1024;
  while (bytes.size() < kSize) {
    // The file is built from blocks of 64 KiB. The first gets the 8 bytes "block 0\n" and 65528
    // times 'x', which brings the size to exactly 65536. After 48 such blocks, numbered 0 to 47,
    // the 3 MiB are reached without a remainder.
    bytes += "block " + std::to_string(bytes.size() / 65536) + "\n";
    bytes.append(65536 - bytes.size() % 65536, 'x');
  }
  return bytes;
}
#endif

TEST_F(SyncCycleTest, FullFilesystemDuringTheTreeUpdateCommitsNoTruncatedFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the test mounts a small tmpfs, which needs Linux";
#else
  // A local of the test, so the filesystem is unmounted before the fixture removes its scratch
  // directory. Only clone a lives on it; the remote and b have the normal disk.
  const SmallFilesystem small(root() / "small", std::size_t{8} * 1024 * 1024);
  if (small.skip_reason()) GTEST_SKIP() << *small.skip_reason();
  seed();
  const fs::path a = clone("small/a");
  const fs::path b = clone("b");
  const std::string photo = large_compressible_file();
  commit(b, "photo.bin", photo);
  git_in(b, {"push", "--quiet", "origin", "HEAD:refs/heads/main"});
  // The id of the complete file's content. If a ever committed and pushed a shortened file, the
  // remote's id for this path would differ.
  const std::string photo_blob = git_in(b, {"rev-parse", "HEAD:photo.bin"});
  // Leaves about 512 KiB free: room for the fetch and the merge's objects,
  // none for the new file.
  const fs::path filler = root() / "small" / "filler";
  // Computed from what is free after the clone: with 7 MiB left, for example, the filler takes 6.5
  // MiB. The 3 MiB file cannot fit into the rest, which the check below confirms.
  const std::uintmax_t fill = small.free_bytes() - std::uintmax_t{512} * 1024;
  write_text(filler, std::string(static_cast<std::size_t>(fill), 'f'));
  ASSERT_LT(small.free_bytes(), photo.size());
  write_text(a / "notes.txt", "one\ntwo\nthree\nuser edit\n");

  // Twice: a second try on the full disk must not pick up what the first left.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto failed = sync(a);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, SyncStep::Rebase) << qel::debug_form(failed.error());
    EXPECT_THAT(failed.error().message, ::testing::HasSubstr("the folder's disk is full"));
    EXPECT_EQ(read_text(a / "notes.txt"), "one\ntwo\nthree\nuser edit\n");
    EXPECT_FALSE(fs::exists(a / "photo.bin"));
    EXPECT_FALSE(fs::exists(a / ".git" / "qel" / "tree-update"));
    // Clean although the sync failed: the user's edit was committed before the merge, and the
    // half-done update of the tree was taken back.
    EXPECT_EQ(git_in(a, {"status", "--porcelain"}), "");
    EXPECT_EQ(git({"--git-dir=" + text(remote_), "rev-parse", "main:photo.bin"}), photo_blob);
  }

  fs::remove(filler);
  const auto synced = sync(a);

  ASSERT_SYNCED(synced);
  EXPECT_EQ(head(a), remote_head());
  // The size is compared first, because a shortened file then shows as two numbers rather than as
  // megabytes of text.
  EXPECT_EQ(fs::file_size(a / "photo.bin"), photo.size());
  EXPECT_EQ(read_text(a / "photo.bin"), photo);
  EXPECT_EQ(git({"--git-dir=" + text(remote_), "rev-parse", "main:photo.bin"}), photo_blob);
  EXPECT_EQ(git({"--git-dir=" + text(remote_), "show", "main:notes.txt"}),
            "one\ntwo\nthree\nuser edit");
#endif
}

}  // namespace

namespace {

// Lock files that no killed run of ours made: a git of the user's may be
// running right now, so the cycle names the file and leaves it.
struct ForeignLockCase {
  std::string_view name;
  std::string_view lock;
  // Decides how the lock is dated. The cycle may remove a lock newer than its marker, so this one
  // is made older to show that the marker alone is not enough.
  bool killed_run;  // a marker of a killed run of ours, newer than the lock
  friend void PrintTo(const ForeignLockCase& c, std::ostream* os) { *os << c.name; }
};

class ForeignLocks : public SyncCycleTest, public ::testing::WithParamInterface<ForeignLockCase> {};

TEST_P(ForeignLocks, AreNamedAndKept) {
  const ForeignLockCase& c = GetParam();
  seed();
  const fs::path a = clone("a");
  write_text(a / "notes.txt", "edit\n");
  const fs::path lock = a / ".git" / qel::platform::path_from_utf8(c.lock);
  write_text(lock, "");
  if (c.killed_run) {
    // One hour back puts the lock clearly before the marker written next, whatever the resolution
    // of the file times is.
    fs::last_write_time(lock, fs::last_write_time(lock) - 1h);
    auto mark = qel::RunMark::write(a / ".git", "sync", "main");
    ASSERT_TRUE(mark.has_value()) << mark.error().message();
    mark->keep();
  }
  const std::string remote_before = remote_head();

  const auto refused = sync(a);

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, SyncStep::Recover) << qel::debug_form(refused.error());
  // The cycle cannot know whether the lock's owner is still running, so it names the file and
  // leaves the decision to the user.
  EXPECT_EQ(refused.error().message,
            "remove .git/" + std::string(c.lock) + " if no git is running");
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(read_text(a / "notes.txt"), "edit\n");
  EXPECT_EQ(remote_head(), remote_before);

  // Once the lock is gone the same call succeeds, also with the marker of the killed run still
  // there.
  fs::remove(lock);
  ASSERT_SYNCED(sync(a));
  EXPECT_EQ(head(a), remote_head());
}

const ForeignLockCase kForeignLocks[] = {
    {"IndexLockWithoutAMarker", "index.lock", false},
    {"BranchLockWithoutAMarker", "refs/heads/main.lock", false},
    {"HeadLockOlderThanTheKilledRun", "HEAD.lock", true},
};

INSTANTIATE_TEST_SUITE_P(SyncCycle, ForeignLocks, ::testing::ValuesIn(kForeignLocks),
                         [](const auto& row) { return std::string(row.param.name); });

// The background `git gc --auto` that a commit starts holds gc.log.lock while
// it runs; the next sync must neither wait for it nor take its lock away.
TEST_F(SyncCycleTest, BackgroundGcLogLockIsNeitherRefusedNorRemoved) {
  seed();
  const fs::path a = clone("a");
  const fs::path lock = a / ".git" / "gc.log.lock";
  // The first pass has no marker, the second has one. Neither the rule for foreign locks nor the
  // clearing up after a killed run may apply to this file.
  for (const bool killed_run : {false, true}) {
    SCOPED_TRACE(killed_run);
    // The text differs between the passes, so that each sync has something to commit and push.
    write_text(a / "notes.txt", killed_run ? "after a kill\n" : "edit\n");
    write_text(lock, "");
    if (killed_run) {
      auto mark = qel::RunMark::write(a / ".git", "sync", "main");
      ASSERT_TRUE(mark.has_value()) << mark.error().message();
      mark->keep();
    }
    ASSERT_SYNCED(sync(a));
    EXPECT_EQ(head(a), remote_head());
    EXPECT_TRUE(fs::exists(lock));
  }
}

TEST_F(SyncCycleTest, UsersOwnStoppedRebaseWithAHandResolutionIsLeftAlone) {
  const fs::path a = clone_behind("notes.txt", "theirs\n");
  commit(a, "notes.txt", "mine\n");
  git_in(a, {"fetch", "--quiet", "origin"});
  EXPECT_FALSE(qel::run_git(std::vector<std::string>{"-C", text(a), "rebase", "origin/main"},
                            std::nullopt, 1min)
                   .has_value());
  ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
  // The rebase is still open, so this text exists in the working tree and nowhere else. An abort
  // by the engine would lose it.
  write_text(a / "notes.txt", "resolved by hand\n");
  const std::string before = git_in(a, {"status", "--porcelain=v2", "--branch"});
  const std::string remote_before = remote_head();

  const auto synced = sync(a);
  // The pull has its own check for an operation in progress, so it is tried on the same state
  // right after the sync.
  auto pull_options = qel::testing::generous_pull_options();
  const auto pulled = qel::pull_branch("main", a, pull_options);

  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().refusal, Refusal::InProgress) << qel::debug_form(synced.error());
  EXPECT_THAT(synced.error().message, ::testing::HasSubstr("git rebase --abort"));
  ASSERT_FALSE(pulled.has_value());
  const auto* refused = std::get_if<qel::PullRefused>(&pulled.error());
  ASSERT_NE(refused, nullptr) << qel::debug_form(pulled.error());
  EXPECT_EQ(refused->reason, Refusal::InProgress);
  EXPECT_EQ(read_text(a / "notes.txt"), "resolved by hand\n");
  EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
  EXPECT_EQ(git_in(a, {"status", "--porcelain=v2", "--branch"}), before);
  EXPECT_EQ(remote_head(), remote_before);
  // Neither refused run may leave a marker. If one did, the next run would take the user's rebase
  // for its own and abort it.
  EXPECT_FALSE(fs::exists(a / ".git" / "qel" / "run"));
}

TEST_F(SyncCycleTest, RewrittenRemoteIsRefusedThenAcceptedWithItsHistory) {
  seed();
  const fs::path a = clone("a");
  write_text(a / "secret.txt", "secret\n");
  // Pushes a commit with "secret.txt", which a now knows as part of the remote's history.
  ASSERT_SYNCED(sync(a));
  // Another clone squashes the history away and force-pushes it; b is a
  // clone of what it pushed.
  import_into_remote(
      qel::testing::fast_import_stream("refs/heads/main",
                                       {{"edit rewritten.txt", {{"rewritten.txt", "rewritten\n"}}}},
                                       "refs/heads/main~1"),
      /*force=*/true);
  const fs::path b = clone("b");
  // The new commit was built on "refs/heads/main~1", the seed's commit, so the remote's branch no
  // longer contains a's pushed commit. That is the one commit the refusal has to mention.
  const std::string rewritten = remote_head();
  write_text(a / "mine.txt", "mine\n");

  const auto refused = sync(a);

  ASSERT_FALSE(refused.has_value());
  // Pushing on as usual would bring the removed commit back to the remote. The cycle stops instead
  // and leaves the remote as it was rewritten.
  EXPECT_EQ(refused.error().step, SyncStep::Push) << qel::debug_form(refused.error());
  EXPECT_THAT(refused.error().message,
              ::testing::StartsWith("the remote branch was rewritten: 1 commit "));
  // a's HEAD is by now the commit of "mine.txt", so HEAD~1 is the one with "secret.txt" that the
  // remote dropped.
  EXPECT_THAT(refused.error().message,
              ::testing::HasSubstr(git_in(a, {"rev-parse", "--short", "HEAD~1"})));
  EXPECT_EQ(remote_head(), rewritten);
  EXPECT_EQ(qel::load_sync_settings().consecutive_failures, 1u) << "recorded as a failure";
  EXPECT_EQ(read_text(a / "mine.txt"), "mine\n");

  qel::SyncOptions accept;
  accept.accept_rewrite = true;
  const auto accepted = sync(a, accept);

  ASSERT_SYNCED(accepted);
  // Only the commit of "mine.txt" goes out. With the dropped commit it would be two, and the check
  // below would not find the rewritten commit directly under HEAD.
  EXPECT_EQ(accepted->pushed_commits, 1u);
  EXPECT_EQ(head(a), remote_head());
  EXPECT_EQ(git_in(a, {"rev-parse", "HEAD~1"}), rewritten);
  const std::string files = git_in(a, {"ls-tree", "-r", "--name-only", "HEAD"});
  EXPECT_THAT(files, ::testing::HasSubstr("mine.txt"));
  EXPECT_THAT(files, ::testing::HasSubstr("rewritten.txt"));
  EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("secret.txt")));
  // The file leaves the working tree too; left there it would be an untracked file, and the next
  // cycle would commit it again.
  EXPECT_FALSE(fs::exists(a / "secret.txt"));
  // The accepted history is the one the next cycles compare with.
  write_text(a / "after.txt", "after\n");
  // Runs without accept_rewrite: accepting once is enough, and the ordinary cycles of both clones
  // go through afterwards.
  ASSERT_SYNCED(sync(a));
  ASSERT_SYNCED(sync(b));
  EXPECT_EQ(head(b), remote_head());
}

}  // namespace
