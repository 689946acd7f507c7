// The merge step and the tree update against real git: a table of conflict
// kinds, and the tree update stopped at each of its points.
#include "common/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel/git.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/recovery.h"
#include "common/tree_git.h"
#include "common/tree_update.h"
#include "platform/file.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::Conflict;
using qel::ConflictPolicy;
using qel::platform::path_to_utf8;
using qel::testing::read_text;
using qel::testing::write_text;

// 2026-12-20 13:05:01 UTC.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} + 13h + 5min + 1s;
// What "laptop" and kNow give in a copy's name, with the time 13:05:01 written as 130501. It has
// to change together with kNow and with the host the tests pass to merge_onto.
constexpr std::string_view kStamp = "(conflict laptop 2026-12-20 130501)";

/// One repository with a base commit on "main"; `remote` and `local` are
/// branches grown from it, as a fetch and the cycle's commit leave them.
class Repo {
 public:
  Repo() : dir_(scratch_.path() / "tree") {
    // Runs without -C, since the directory does not exist until init makes it. Naming the branch
    // here keeps the tests free of the machine's own default branch setting, as they refer to
    // "main" by name.
    git_raw({"init", "--quiet", "--initial-branch=main", path_to_utf8(dir_)}, false);
    // What three `git config` calls would add, in one write: each git start
    // is slow under wine.
    const fs::path config = dir_ / ".git" / "config";
    // Init has already put settings in this file, so its text is read and written back with the
    // new sections after it. A second [core] section adds to the first. The identity lets commits
    // work on a machine that has none, and autocrlf off keeps "\n" from turning into "\r\n" in
    // checked out files.
    write_text(config, read_text(config) +
                           "[user]\n\tname = qel-test\n\temail = qel-test@example.invalid\n"
                           "[core]\n\tautocrlf = false\n");
  }

  // Runs git inside the repository and returns its output without the surrounding white space,
  // which is why the expected texts below have no final line break. A failing command throws.
  std::string git(std::initializer_list<std::string> args) {
    std::vector<std::string> all{"-C", path_to_utf8(dir_)};
    all.insert(all.end(), args);
    return git_raw(all, true);
  }

  // Makes the parent folders too, so that an edit can write "d/one" straight away. The path is
  // UTF-8 and goes through path_from_utf8, as it does in read and exists, so the row with accents
  // names the same file in all three.
  void write(const std::string& path, std::string_view content) {
    const fs::path file = dir_ / qel::platform::path_from_utf8(path);
    fs::create_directories(file.parent_path());
    write_text(file, content);
  }
  [[nodiscard]] std::string read(const std::string& path) const {
    return read_text(dir_ / qel::platform::path_from_utf8(path));
  }
  [[nodiscard]] bool exists(const std::string& path) const {
    return fs::exists(dir_ / qel::platform::path_from_utf8(path));
  }
  // With --allow-empty, an edit that changes nothing still makes a commit. One call is therefore
  // one commit, which the count of replayed commits in SettlesAndReports relies on.
  void commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "--quiet", "--allow-empty", "-m", message});
  }
  /// Runs `edit` on a new branch `name` from `from`, commits, and returns to main.
  void branch(const std::string& name, const std::string& from,
              const std::function<void(Repo&)>& edit) {
    // The -B option creates the branch or resets an existing one to `from`. HEAD is still on
    // `name` when this function ends, so a test's last call decides which branch is checked out
    // when the merge runs.
    git({"checkout", "--quiet", "-B", name, from});
    edit(*this);
    commit_all(name);
  }
  [[nodiscard]] std::string show(const std::string& rev, const std::string& path) {
    return git({"show", rev + ":" + path});
  }
  [[nodiscard]] const fs::path& dir() const { return dir_; }
  [[nodiscard]] fs::path git_dir() const { return dir_ / ".git"; }
  [[nodiscard]] qel::TreeGit runner() const { return qel::TreeGit(dir_, 1min, {}); }

 private:
  static std::string git_raw(const std::vector<std::string>& args, bool) {
    // Turning the error into an exception ends the test at the first git command that fails,
    // rather than letting later checks run on a half-built repository.
    auto done = qel::run_git(args, std::nullopt, 1min);
    if (!done) throw std::runtime_error(qel::debug_form(done.error()));
    return *done;
  }

  // Must stay above dir_: members are initialized in the order they are declared, and dir_ is
  // built from this one's path.
  qel::testing::ScratchDir scratch_;
  fs::path dir_;
};

using Edit = std::function<void(Repo&)>;

// One row of the merge table. SettlesAndReports commits `base` on main, grows "remote" from it
// with one commit and "local" with one commit per entry, then merges. `kinds` is compared in full
// and in order, so an empty list demands that no conflict is reported. `check` looks at what is
// particular to the row.
struct Case {
  std::string_view name;
  Edit base;
  Edit remote;
  std::vector<Edit> local;  // one commit each
  // Under Theirs the local text wins the path. The local commits are replayed onto the remote, and
  // git calls the side being replayed "theirs", as it does in a rebase.
  ConflictPolicy policy = ConflictPolicy::KeepBoth;
  std::vector<std::pair<std::string, std::string>> kinds;  // path, kind reported
  std::function<void(Repo&, const std::string& commit, const qel::MergeResult&)> check;
};

std::string copy_of(std::string_view stem, std::string_view ext) {
  return std::string(stem) + " " + std::string(kStamp) + std::string(ext);
}

const Case kCases[] = {
    {.name = "LinesChangedOnBothSides",
     .base = [](Repo& r) { r.write("notes/todo.md", "1\n2\n3\n"); },
     .remote = [](Repo& r) { r.write("notes/todo.md", "1\n2 A\n3\n"); },
     .local = {[](Repo& r) { r.write("notes/todo.md", "1\n2 B\n2.5\n3\n"); }},
     .kinds = {{"notes/todo.md", "contents"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           EXPECT_EQ(r.show(c, "notes/todo.md"), "1\n2 A\n3");
           EXPECT_EQ(r.show(c, copy_of("notes/todo", ".md")), "1\n2 B\n2.5\n3");
         }},
    {.name = "NonOverlappingEdits",
     .base = [](Repo& r) { r.write("a.txt", "1\n2\n3\n4\n5\n6\n"); },
     .remote = [](Repo& r) { r.write("a.txt", "1 A\n2\n3\n4\n5\n6\n"); },
     .local = {[](Repo& r) { r.write("a.txt", "1\n2\n3\n4\n5\n6 B\n"); }},
     .kinds = {},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           // The edits are far enough apart for git to join them, so both are in one file and no
           // conflict is reported.
           EXPECT_EQ(r.show(c, "a.txt"), "1 A\n2\n3\n4\n5\n6 B");
         }},
    {.name = "Binary",
     .base = [](Repo& r) { r.write("photo.jpg", std::string("\0\1base", 6)); },
     .remote = [](Repo& r) { r.write("photo.jpg", std::string("\0\2remote", 8)); },
     .local = {[](Repo& r) { r.write("photo.jpg", std::string("\0\3local", 7)); }},
     .kinds = {{"photo.jpg", "binary"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           // The content starts with a zero byte, so the size is compared instead of the text. The
           // three versions are 6, 8 and 7 bytes long, and 7 can only be the local one.
           EXPECT_EQ(r.git({"cat-file", "-s", c + ":" + copy_of("photo", ".jpg")}), "7");
         }},
    {.name = "AddAdd",
     .base = [](Repo&) {},
     .remote = [](Repo& r) { r.write("new.md", "remote\n"); },
     .local = {[](Repo& r) { r.write("new.md", "local\n"); }},
     .kinds = {{"new.md", "add/add"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           EXPECT_EQ(r.show(c, "new.md"), "remote");
           EXPECT_EQ(r.show(c, copy_of("new", ".md")), "local");
         }},
    {.name = "FileVersusDirectory",
     .base = [](Repo&) {},
     .remote = [](Repo& r) { r.write("x/y", "remote\n"); },
     .local = {[](Repo& r) { r.write("x", "local\n"); }},
     .kinds = {{"x", "file/directory"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           // A tree cannot hold a file "x" and a folder "x" at once. The remote's folder keeps the
           // name and the local file moves to the copy, which has no extension.
           EXPECT_EQ(r.show(c, "x/y"), "remote");
           EXPECT_EQ(r.show(c, copy_of("x", "")), "local");
           // Git sets a file that is in the way of a folder aside under a name such as "x~HEAD".
           // No such name may be left in the new commit.
           EXPECT_THAT(r.git({"ls-tree", "--name-only", c}),
                       ::testing::Not(::testing::HasSubstr("~")));
         }},
    {.name = "RenameRename",
     .base = [](Repo& r) { r.write("a.md", "a\nb\nc\n"); },
     .remote =
         [](Repo& r) {
           r.git({"mv", "a.md", "c.md"});
         },
     .local = {[](Repo& r) {
       r.git({"mv", "a.md", "b.md"});
       // The three base lines are 6 of the 12 bytes here, right at git's default limit of 50
       // percent for seeing a rename. A longer local line could turn this into a delete and an
       // add, and the row would no longer test two renames.
       r.write("b.md", "a\nb\nc\nlocal\n");
     }},
     .kinds = {{"c.md", "rename/rename"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           // The remote only renamed: git carries the local edit to its
           // name, and the local name, the same content, is not kept twice.
           EXPECT_EQ(r.show(c, "c.md"), "a\nb\nc\nlocal");
           EXPECT_THAT(r.git({"ls-tree", "--name-only", c}),
                       ::testing::Not(::testing::HasSubstr("b.md")));
         }},
    {.name = "AddIntoRenamedFolder",
     .base =
         [](Repo& r) {
           // The remote moves both files, which empties "d" and makes git see the whole folder as
           // renamed to "e". The local side's new d/new is then proposed as e/new, and the row
           // expects it to be settled there.
           r.write("d/one", "1\n");
           r.write("d/two", "2\n");
         },
     .remote =
         [](Repo& r) {
           r.git({"mv", "d", "e"});
         },
     .local = {[](Repo& r) { r.write("d/new", "n\n"); }},
     .kinds = {{"e/new", "directory rename suggested"}},
     .check = [](Repo& r, const std::string& c,
                 const qel::MergeResult&) { EXPECT_EQ(r.show(c, "e/new"), "n"); }},
    {.name = "ModifyDelete",
     .base = [](Repo& r) { r.write("gone.md", "old\n"); },
     .remote =
         [](Repo& r) {
           r.git({"rm", "--quiet", "gone.md"});
         },
     .local = {[](Repo& r) { r.write("gone.md", "kept\n"); }},
     .kinds = {},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult& m) {
           // The edit wins over the delete. It is listed in kept_on_delete and not among the
           // conflicts, hence the empty `kinds` above.
           EXPECT_EQ(r.show(c, "gone.md"), "kept");
           EXPECT_THAT(m.kept_on_delete, ::testing::ElementsAre("gone.md"));
         }},
    {.name = "ExecutableBit",
     .base = [](Repo& r) { r.write("run.sh", "a\n"); },
     .remote = [](Repo& r) { r.write("run.sh", "remote\n"); },
     .local = {[](Repo& r) {
       r.write("run.sh", "local\n");
       fs::permissions(r.dir() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
       // Where git ignores the file system's bit (Windows), the index holds it.
       r.git({"add", "run.sh"});
       // The test's `git add -A` comes after this edit and must not drop the bit. Where git reads
       // modes from the file system, the permission set above agrees with it; elsewhere git keeps
       // the mode in the index.
       r.git({"update-index", "--chmod=+x", "run.sh"});
     }},
     .kinds = {{"run.sh", "contents"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           // The mode goes with the content: the copy has the local side's 100755, while run.sh
           // keeps the remote's 100644.
           EXPECT_THAT(r.git({"ls-tree", c, copy_of("run", ".sh")}),
                       ::testing::StartsWith("100755"));
           EXPECT_THAT(r.git({"ls-tree", c, "run.sh"}), ::testing::StartsWith("100644"));
         }},
    {.name = "NonAsciiAndSpaces",
     .base = [](Repo& r) { r.write("mes notes/été à faire.txt", "1\n"); },
     .remote = [](Repo& r) { r.write("mes notes/été à faire.txt", "remote\n"); },
     .local = {[](Repo& r) { r.write("mes notes/été à faire.txt", "local\n"); }},
     .kinds = {{"mes notes/été à faire.txt", "contents"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult&) {
           // Git by default escapes such names in its listings, so a path taken from quoted output
           // would match neither this name nor the one in `kinds`.
           EXPECT_EQ(r.show(c, copy_of("mes notes/été à faire", ".txt")), "local");
         }},
    {.name = "TwoLocalCommitsOnePath",
     .base = [](Repo& r) { r.write("t.md", "1\n"); },
     .remote = [](Repo& r) { r.write("t.md", "remote\n"); },
     .local = {[](Repo& r) { r.write("t.md", "local 1\n"); },
               [](Repo& r) { r.write("t.md", "local 2\n"); }},
     .kinds = {{"t.md", "contents"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult& m) {
           // Both commits are replayed and both touch the conflicting path, yet one conflict is
           // reported and one copy is left, holding the later text. A second, numbered copy would
           // mean that each replayed commit had made its own.
           EXPECT_EQ(m.replayed, 2U);
           EXPECT_EQ(r.show(c, "t.md"), "remote");
           EXPECT_EQ(r.show(c, copy_of("t", ".md")), "local 2");
           EXPECT_THAT(r.git({"ls-tree", "--name-only", c}),
                       ::testing::Not(::testing::HasSubstr(" 2.md")));
         }},
    {.name = "TakenCopyName",
     .base =
         [](Repo& r) {
           r.write("t.md", "1\n");
           r.write(copy_of("t", ".md"), "older copy\n");
         },
     .remote = [](Repo& r) { r.write("t.md", "remote\n"); },
     .local = {[](Repo& r) { r.write("t.md", "local\n"); }},
     .kinds = {{"t.md", "contents"}},
     .check =
         [](Repo& r, const std::string& c, const qel::MergeResult& m) {
           // The base already has a file under the first name. It must keep its text, so the local
           // version takes the next number, and the reported conflict must give the name really
           // used.
           EXPECT_EQ(r.show(c, copy_of("t", ".md")), "older copy");
           EXPECT_EQ(r.show(c, "t " + std::string(kStamp) + " 2.md"), "local");
           EXPECT_EQ(m.conflicts.at(0).copy, "t " + std::string(kStamp) + " 2.md");
         }},
    {.name = "Theirs",
     .base = [](Repo& r) { r.write("t.md", "1\n"); },
     .remote = [](Repo& r) { r.write("t.md", "remote\n"); },
     .local = {[](Repo& r) { r.write("t.md", "local\n"); }},
     .policy = ConflictPolicy::Theirs,
     .kinds = {{"t.md", "contents"}},
     .check = [](Repo& r, const std::string& c,
                 const qel::MergeResult&) { EXPECT_EQ(r.show(c, "t.md"), "local"); }},
};

// gtest finds this by the argument's type and prints the row's name in a failure. Without it, the
// struct would be dumped as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

/// Leaves nothing of the private worktree behind.
void expect_no_private_worktree(Repo& repo) {
  // Checks the private folder, git's own records of linked worktrees, and git's listing. The
  // records folder is gone only if no other linked worktree exists, so a test that adds one of the
  // user's cannot call this.
  EXPECT_FALSE(fs::exists(repo.git_dir() / "qel" / "merge-tree"));
  EXPECT_FALSE(fs::exists(repo.git_dir() / "worktrees"));
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("merge-tree"), std::string::npos);
}

// Each row on both routes: merge-tree, and the private worktree that a git
// before 2.38 needs.
class MergeKinds : public ::testing::TestWithParam<std::tuple<Case, qel::MergeRoute>> {};

TEST_P(MergeKinds, SettlesAndReports) {
  const Case& c = std::get<0>(GetParam());
  const qel::MergeRoute route = std::get<1>(GetParam());
  Repo repo;
  // No row touches this file. It gives the base commit content even where a row's `base` does
  // nothing, and it shows later that the merge carries unrelated files along.
  repo.write("keep.txt", "k\n");
  c.base(repo);
  repo.commit_all("base");
  repo.branch("remote", "main", c.remote);
  // Made by hand rather than with branch(), because a row may have several local commits. HEAD
  // stays on "local", which the checks on HEAD and the status below depend on.
  repo.git({"checkout", "--quiet", "-B", "local", "main"});
  for (const Edit& edit : c.local) {
    edit(repo);
    repo.commit_all("local");
  }
  const std::string local = repo.git({"rev-parse", "local"});
  const std::string remote = repo.git({"rev-parse", "remote"});
  auto git = repo.runner();
  auto merged = qel::merge_onto(git, {.local = local,
                                      .remote = remote,
                                      .policy = c.policy,
                                      .host = "laptop",
                                      .now = kNow,
                                      .route = route});
  ASSERT_TRUE(merged) << qel::debug_form(merged.error());
  expect_no_private_worktree(repo);
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const Conflict& conflict : merged->conflicts)
    kinds.emplace_back(conflict.path, conflict.kind);
  // Compared as lists, so a path reported twice or in another order fails too.
  EXPECT_EQ(kinds, c.kinds);
  // Linear: the remote is the new commit's first-parent ancestor.
  EXPECT_EQ(repo.git({"merge-base", remote, merged->commit}), remote);
  // One new commit for each local one, and no merge commit on top. TwoLocalCommitsOnePath expects
  // 2 here although it leaves a single copy.
  EXPECT_EQ(repo.git({"rev-list", "--count", remote + ".." + merged->commit}),
            std::to_string(c.local.size()));
  EXPECT_EQ(repo.show(merged->commit, "keep.txt"), "k");
  // Nothing outside the object database moved.
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), local);
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  c.check(repo, merged->commit, *merged);

  // A second merge of the result with the same remote settles nothing more.
  auto again = qel::merge_onto(git, {.local = merged->commit,
                                     .remote = remote,
                                     .host = "laptop",
                                     .now = kNow + 1h,
                                     .route = route});
  // The merged commit already sits on the remote, so there is nothing to replay and the same hash
  // must come back. The clock is an hour later, so a conflict settled again would show up under a
  // new copy name.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->conflicts.empty());
  EXPECT_EQ(again->commit, merged->commit);
}

INSTANTIATE_TEST_SUITE_P(
    Conflicts, MergeKinds,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(qel::MergeRoute::Auto, qel::MergeRoute::Worktree)),
    [](const auto& row) {
      // The route is part of the name, as in "Binary_Worktree", because each row runs twice and
      // gtest rejects equal names.
      return std::string(std::get<0>(row.param).name) +
             (std::get<1>(row.param) == qel::MergeRoute::Worktree ? "_Worktree" : "_MergeTree");
    });

TEST(MergeStop, NamesThePathsAndWritesNoCommit) {
  Repo repo;
  repo.write("t.md", "1\n");
  repo.commit_all("base");
  repo.branch("remote", "main", [](Repo& r) { r.write("t.md", "remote\n"); });
  repo.branch("local", "main", [](Repo& r) { r.write("t.md", "local\n"); });
  auto git = repo.runner();
  auto merged = qel::merge_onto(git, {.local = repo.git({"rev-parse", "local"}),
                                      .remote = repo.git({"rev-parse", "remote"}),
                                      .policy = ConflictPolicy::Stop,
                                      .host = "laptop",
                                      .now = kNow});
  // Under Stop a conflict is an error and not a result. MergeStopped sets it apart from a failed
  // git command, which comes back as MergeGitFailed.
  ASSERT_FALSE(merged);
  const auto* stopped = std::get_if<qel::MergeStopped>(&merged.error());
  ASSERT_NE(stopped, nullptr);
  ASSERT_EQ(stopped->conflicts.size(), 1U);
  EXPECT_EQ(stopped->conflicts[0].path, "t.md");
  // Nothing was settled, so there is no copy to name.
  EXPECT_FALSE(stopped->conflicts[0].copy);
}

TEST(WorktreeMerge, AKilledOneIsClearedAndTheUsersWorktreesStay) {
  Repo repo;
  repo.write("t.md", "1\n");
  repo.commit_all("base");
  repo.branch("remote", "main", [](Repo& r) { r.write("t.md", "remote\n"); });
  repo.branch("local", "main", [](Repo& r) { r.write("t.md", "local\n"); });
  const fs::path own = repo.dir().parent_path() / "own worktree";
  // Git refuses to check out a branch that is already checked out elsewhere. This works because
  // the last branch() call left the repository on "local", which frees "main".
  repo.git({"worktree", "add", "--quiet", path_to_utf8(own), "main"});
  auto git = repo.runner();
  // The seam is asked at named points, and answering true stops the merge there. The route is
  // fixed to Worktree, the one that has this point.
  const qel::MergeRequest request{
      .local = repo.git({"rev-parse", "local"}),
      .remote = repo.git({"rev-parse", "remote"}),
      .host = "laptop",
      .now = kNow,
      .route = qel::MergeRoute::Worktree,
      .seam = [](std::string_view point) { return point == "worktree-added"; }};

  // Killed once the private worktree is there: it stays for the next run.
  auto killed = qel::merge_onto(git, request);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(std::holds_alternative<qel::MergeGitFailed>(killed.error()));
  // A linked worktree has a .git entry of its own, so this shows that git really set the folder up
  // before the stop.
  ASSERT_TRUE(fs::exists(repo.git_dir() / "qel" / "merge-tree" / ".git"));

  // The same request without the seam, as the next run would make it. It has to clear the leftover
  // folder before it can use that place itself.
  qel::MergeRequest again = request;
  again.seam = {};
  auto merged = qel::merge_onto(git, again);
  ASSERT_TRUE(merged) << qel::debug_form(merged.error());
  EXPECT_EQ(repo.show(merged->commit, copy_of("t", ".md")), "local");
  EXPECT_FALSE(fs::exists(repo.git_dir() / "qel" / "merge-tree"));
  const std::string listed = repo.git({"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("merge-tree"), std::string::npos);
  // expect_no_private_worktree would fail here, since the user's worktree keeps git's records
  // folder alive. The clearing must take away the private entry alone and leave the files in the
  // other one as they are.
  EXPECT_NE(listed.find("own worktree"), std::string::npos);
  EXPECT_EQ(read_text(own / "t.md"), "1\n");
}

TEST(ConflictCopyName, KeepsTheExtensionAndCounts) {
  // The first copy gets no number.
  EXPECT_EQ(qel::conflict_copy_name("notes/todo.md", "laptop", kNow, 1),
            "notes/todo (conflict laptop 2026-12-20 130501).md");
  // A leading dot does not start an extension, so the stamp follows the whole name. The slash in
  // the host is dropped, as it would otherwise put the copy in another folder. From the second
  // copy on, the number follows the stamp.
  EXPECT_EQ(qel::conflict_copy_name(".bashrc", "lap/top", kNow, 3),
            ".bashrc (conflict laptop 2026-12-20 130501) 3");
}

// The tree update, stopped where a kill could stop it, then recovered.
struct StopCase {
  std::string_view name;
  std::string_view point;
  qel::TreeRecovery recovery;
  bool moved;  // the branch ends at the new commit
};

// Where the stop falls decides the way back. With only the marker written, the branch and the tree
// are still to be moved, so the step is undone. Once the tree has been read, what remains is the
// ref or the marker, so the step is finished.
const StopCase kStops[] = {
    {"AfterMarker", "marker-written", qel::TreeRecovery::Undone, false},
    {"AfterTree", "tree-read", qel::TreeRecovery::Finished, true},
    {"AfterRef", "ref-updated", qel::TreeRecovery::Finished, true},
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class TreeUpdateStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(TreeUpdateStops, NextRunFinishesOrUndoes) {
  const StopCase& c = GetParam();
  Repo repo;
  repo.write("a.txt", "old\n");
  repo.write("b.txt", "edit me\n");
  repo.commit_all("base");
  const std::string from = repo.git({"rev-parse", "HEAD"});
  repo.write("a.txt", "new\n");
  repo.write("photo.jpg", std::string(4096, 'p'));
  repo.commit_all("next");
  const std::string to = repo.git({"rev-parse", "HEAD"});
  // Puts main, the index and the files back to `from`, which also removes photo.jpg. The `to`
  // commit stays in the object database and can still be reached by its hash.
  repo.git({"reset", "--quiet", "--hard", from});
  // The user's newer edit of a path the step does not change.
  repo.write("b.txt", "edited\n");

  auto git = repo.runner();
  const qel::TreeMove move{.ref = "refs/heads/main", .from = from, .to = to};
  // A stop at the seam counts as success here, unlike in merge_onto, where it comes back as an
  // error. The marker checked next is what shows that the step is incomplete.
  ASSERT_TRUE(qel::move_tree(git, repo.git_dir(), move,
                             [&](std::string_view point) { return point == c.point; }));
  ASSERT_TRUE(fs::exists(repo.git_dir() / "qel/tree-update"));
  // The seam stops before any file is written, so the traces of a half-done update are made by
  // hand. The photo is 100 of its 4096 bytes, and the undo has to remove it as well as bring back
  // the old a.txt.
  if (c.point == "marker-written") {
    // A killed read-tree: one file cut short, one written whole.
    repo.write("photo.jpg", std::string(100, 'p'));
    repo.write("a.txt", "new\n");
  }
  auto recovered = qel::finish_tree_update(git, repo.git_dir());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, c.recovery);
  EXPECT_FALSE(fs::exists(repo.git_dir() / "qel/tree-update"));
  EXPECT_EQ(repo.git({"rev-parse", "main"}), c.moved ? to : from);
  EXPECT_EQ(repo.read("a.txt"), c.moved ? "new\n" : "old\n");
  EXPECT_EQ(repo.exists("photo.jpg"), c.moved);
  EXPECT_EQ(repo.read("b.txt"), "edited\n");
  // Git prints " M b.txt" for an edit that is not staged, and the leading space is trimmed from
  // the output. As the only entry, it shows that the index agrees with the branch on either way
  // back.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "M b.txt");
  // The marker is gone, so a further run finds nothing to do.
  EXPECT_EQ(*qel::finish_tree_update(git, repo.git_dir()), qel::TreeRecovery::Nothing);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, TreeUpdateStops, ::testing::ValuesIn(kStops),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TreeUpdate, UndoKeepsAnEditMadeAfterTheKill) {
  Repo repo;
  repo.write("a.txt", "old\n");
  repo.commit_all("base");
  const std::string from = repo.git({"rev-parse", "HEAD"});
  repo.write("a.txt", "new\n");
  repo.commit_all("next");
  const std::string to = repo.git({"rev-parse", "HEAD"});
  repo.git({"reset", "--quiet", "--hard", from});
  auto git = repo.runner();
  ASSERT_TRUE(qel::move_tree(git, repo.git_dir(),
                             {.ref = "refs/heads/main", .from = from, .to = to},
                             [](std::string_view point) { return point == "marker-written"; }));
  // This text is neither the old nor the new content, so the update cannot have written it. The
  // step still counts as undone, but the file has to stay.
  repo.write("a.txt", "the user's words\n");
  ASSERT_EQ(*qel::finish_tree_update(git, repo.git_dir()), qel::TreeRecovery::Undone);
  EXPECT_EQ(repo.read("a.txt"), "the user's words\n");
}

TEST(TreeUpdate, RefusesWhenTheUserChangedAPathItChanges) {
  Repo repo;
  repo.write("a.txt", "old\n");
  repo.commit_all("base");
  const std::string from = repo.git({"rev-parse", "HEAD"});
  repo.write("a.txt", "new\n");
  repo.commit_all("next");
  const std::string to = repo.git({"rev-parse", "HEAD"});
  repo.git({"reset", "--quiet", "--hard", from});
  repo.write("a.txt", "mine\n");
  auto git = repo.runner();
  // The user's edit is on a path that differs between the two commits, so moving on would
  // overwrite it. The refusal must leave the file and the branch alone and no marker behind, or
  // the next run would try to recover a step that never began.
  EXPECT_FALSE(
      qel::move_tree(git, repo.git_dir(), {.ref = "refs/heads/main", .from = from, .to = to}));
  EXPECT_EQ(repo.read("a.txt"), "mine\n");
  EXPECT_EQ(repo.git({"rev-parse", "main"}), from);
  EXPECT_FALSE(fs::exists(repo.git_dir() / "qel/tree-update"));
}

}  // namespace
