// clone_branch against real git: the branch it takes from the remote, and a
// failed or cancelled clone that leaves the folder as it found it, files
// that another program wrote there meanwhile included.
#include <gtest/gtest.h>
#include <qel/clone.h>
#include <qel/git.h>
#include <qel/stop_token.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/fast_import.h"
#include "support/git_sandbox.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::Refusal;
using qel::SyncStep;
using qel::platform::path_to_utf8;
using qel::testing::read_text;
using qel::testing::write_text;

std::string git(const std::vector<std::string>& args) {
  auto done = qel::run_git(args, std::nullopt, 2min);
  if (!done) throw std::runtime_error("git " + args.front() + ": " + qel::debug_form(done.error()));
  return *done;
}

std::string git_in(const fs::path& repo, std::initializer_list<std::string> args) {
  std::vector<std::string> all{"-C", path_to_utf8(repo)};
  all.insert(all.end(), args);
  return git(all);
}

/// A bare remote with the branches a case asks for (each one commit of
/// "notes.txt" naming the branch, tagged "v-<branch>") and HEAD on the first
/// of them.
class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qel::run_git(std::vector<std::string>{"--version"}, std::nullopt, 1min)) {
      GTEST_SKIP() << "no git on PATH";
    }
    write_text(root() / "gitconfig", "");
    git({"init", "--quiet", "--bare", path_to_utf8(remote())});
  }

  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }
  [[nodiscard]] fs::path remote() const { return root() / "remote.git"; }

  /// Writes the branches straight into the remote with one fast-import:
  /// a commit and a push per branch would be several git starts each, slow
  /// under wine.
  void make_branches(const std::vector<std::string>& names) {
    std::string stream;
    for (const std::string& name : names) {
      stream += qel::testing::fast_import_stream("refs/heads/" + name,
                                                 {{name, {{"notes.txt", name + "\n"}}}});
      // A tag on each, which the clone leaves on the remote as the sync does.
      stream.append("reset refs/tags/v-").append(name).append("\nfrom refs/heads/");
      stream.append(name).append("\n\n");
    }
    if (names.empty()) return;
    const std::vector<std::string> args{"--git-dir=" + path_to_utf8(remote()), "fast-import",
                                        "--quiet"};
    if (auto done = qel::run_git(args, stream, 2min); !done) {
      throw std::runtime_error("git fast-import: " + qel::debug_form(done.error()));
    }
    git_in(remote(), {"symbolic-ref", "HEAD", "refs/heads/" + names.front()});
  }

  /// No entry of `dir` but `keep`, and no hidden work folder beside it.
  void expect_only(const fs::path& dir, const std::vector<std::string>& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(path_to_utf8(entry.path().filename()));
    }
    EXPECT_EQ(names, keep);
    for (const auto& entry : fs::directory_iterator(dir.parent_path())) {
      EXPECT_EQ(path_to_utf8(entry.path().filename()).find(".qel-clone-"), std::string::npos)
          << path_to_utf8(entry.path());
    }
  }

  qel::testing::ScratchDir scratch_;
  qel::testing::GitSandbox sandbox_{scratch_.path()};
};

struct BranchCase {
  std::string name;
  std::vector<std::string> remote_branches;  // the first is the remote's HEAD
  std::string requested;                     // empty: the remote's default
  std::optional<std::string> checked_out;    // nullopt: refused
  bool unborn = false;                       // the branch waits for the first push
  std::string remote_head;                   // non-empty: HEAD names this branch instead
};

void PrintTo(const BranchCase& c, std::ostream* out) { *out << c.name; }

const std::vector<BranchCase> kBranchCases = {
    {"default_branch_master", {"master"}, "", "master", false, ""},
    {"default_branch_of_several", {"trunk", "main", "old"}, "", "trunk", false, ""},
    {"requested_branch", {"master", "notes"}, "notes", "notes", false, ""},
    {"requested_branch_missing", {"master", "notes"}, "main", std::nullopt, false, ""},
    {"empty_remote_gets_main", {}, "", "main", true, ""},
    {"empty_remote_gets_the_requested_branch", {}, "notes", "notes", true, ""},
    // A HEAD that names no branch: git's clone checks out nothing, so the
    // remote's branches decide.
    {"head_names_no_branch_main_is_taken", {"old", "main"}, "", "main", false, "gone"},
    {"head_names_no_branch_the_only_one_is_taken", {"notes"}, "", "notes", false, "gone"},
    {"head_names_no_branch_of_several", {"old", "new"}, "", std::nullopt, false, "gone"},
};

class CloneBranch : public CloneTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(CloneBranch, TakesTheBranchTheRemoteOffers) {
  const BranchCase& c = GetParam();
  make_branches(c.remote_branches);
  if (!c.remote_head.empty())
    git_in(remote(), {"symbolic-ref", "HEAD", "refs/heads/" + c.remote_head});
  const fs::path dir = root() / "fresh";

  const auto cloned = qel::clone_branch(path_to_utf8(remote()), c.requested, dir);

  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_EQ(path_to_utf8(entry.path().filename()).find(".qel-clone-"), std::string::npos)
        << path_to_utf8(entry.path());
  }

  if (!c.checked_out) {
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(cloned.error().refusal, Refusal::NoSuchBranch) << qel::debug_form(cloned.error());
    for (const std::string& name : c.remote_branches) {
      EXPECT_NE(cloned.error().message.find(name), std::string::npos) << cloned.error().message;
    }
    EXPECT_FALSE(fs::exists(dir));
    return;
  }
  ASSERT_TRUE(cloned.has_value()) << qel::debug_form(cloned.error());
  EXPECT_EQ(*cloned, *c.checked_out);
  EXPECT_EQ(git_in(dir, {"symbolic-ref", "HEAD"}), "refs/heads/" + *c.checked_out);
  if (c.unborn) {
    expect_only(dir, {".git"});
  } else {
    EXPECT_EQ(read_text(dir / "notes.txt"), *c.checked_out + "\n");
    EXPECT_EQ(git_in(dir, {"rev-parse", "--abbrev-ref", "@{upstream}"}),
              "origin/" + *c.checked_out);
    // git's usual refspec, not the one branch it was cloned with, and no tags.
    EXPECT_EQ(git_in(dir, {"config", "--get-all", "remote.origin.fetch"}),
              "+refs/heads/*:refs/remotes/origin/*");
    EXPECT_EQ(git_in(dir, {"tag", "--list"}), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloneBranch, ::testing::ValuesIn(kBranchCases),
                         [](const auto& row) { return row.param.name; });

// A clone into an empty folder that another program writes into during the
// fetch: a clone that fails or is cancelled leaves that file, and nothing
// of its own; one that succeeds keeps the file beside the checkout.
struct DraftCase {
  std::string name;
  bool cancel;
  bool folder_existed;
};

void PrintTo(const DraftCase& c, std::ostream* out) { *out << c.name; }

const std::vector<DraftCase> kDraftCases = {
    {"cancelled_into_an_empty_folder", true, true},
    {"cancelled_into_a_missing_folder", true, false},
    {"finished_into_an_empty_folder", false, true},
};

class CloneDraft : public CloneTest, public ::testing::WithParamInterface<DraftCase> {};

TEST_P(CloneDraft, KeepsWhatAnotherProgramWrote) {
  const DraftCase& c = GetParam();
#if defined(_WIN32)
  GTEST_SKIP() << "the held fetch needs a shell loop, and the Windows tests' sh runs one command";
#endif  // defined(_WIN32)
  make_branches({"main"});
  const fs::path dir = root() / "notes";
  if (c.folder_existed) fs::create_directory(dir);
  // The remote side of the fetch leaves a mark, then waits for the test to
  // have written its draft before it packs ("exec" runs the pack-objects
  // that git appends).
  const fs::path mark = root() / "fetching";
  const fs::path go = root() / "go";
  write_text(root() / "gitconfig", "[uploadpack]\n\tpackObjectsHook = \"touch '" +
                                       path_to_utf8(mark) + "'; while [ ! -e '" + path_to_utf8(go) +
                                       "' ]; do sleep 0.05; done; exec\"\n");
  qel::StopSource stop;
  qel::SyncOptions options;
  options.stop = stop.get_token();
  std::atomic<bool> returned{false};
  std::thread other([&] {
    // A clone that ends without reaching the remote side leaves no mark.
    while (!fs::exists(mark) && !returned) std::this_thread::sleep_for(10ms);
    fs::create_directories(dir);
    write_text(dir / "draft.txt", "draft\n");
    if (c.cancel) stop.request_stop();
    write_text(go, "");
  });

  const auto cloned = qel::clone_branch(path_to_utf8(remote()), "", dir, options);
  returned = true;
  other.join();

  EXPECT_EQ(read_text(dir / "draft.txt"), "draft\n");
  if (c.cancel) {
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(cloned.error().step, SyncStep::Cancelled) << qel::debug_form(cloned.error());
    expect_only(dir, {"draft.txt"});
    return;
  }
  ASSERT_TRUE(cloned.has_value()) << qel::debug_form(cloned.error());
  EXPECT_EQ(read_text(dir / "notes.txt"), "main\n");
  EXPECT_EQ(git_in(dir, {"status", "--porcelain"}), "?? draft.txt");
}

INSTANTIATE_TEST_SUITE_P(Cases, CloneDraft, ::testing::ValuesIn(kDraftCases),
                         [](const auto& row) { return row.param.name; });

}  // namespace

// The fetch's progress reaches the caller as git writes it (a terminal shows
// it), and the clone's outcome is the same with or without a listener.
TEST_F(CloneTest, HandsTheFetchProgressToTheCaller) {
  make_branches({"main"});
  std::string progress;
  int pieces = 0;
  qel::SyncOptions options;
  options.on_progress = [&](std::string_view piece) {
    progress.append(piece);
    ++pieces;
  };

  const auto cloned = qel::clone_branch(path_to_utf8(remote()), "", root() / "fresh", options);

  ASSERT_TRUE(cloned.has_value()) << qel::debug_form(cloned.error());
  EXPECT_EQ(read_text(root() / "fresh" / "notes.txt"), "main\n");
  EXPECT_GT(pieces, 0);
  EXPECT_NE(progress.find("Receiving objects"), std::string::npos) << progress;
}
