// The engine at the edges of its input: ".git" entries that are huge, binary
// or not files at all, settings files that are not files, odd QEL_HOME values,
// data directories that cannot hold a file, git output that is not UTF-8 and
// branch names that git refuses or that need Unicode. Each gives its result or
// a clear error, promptly, and loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qel/fatal.h>
#include <qel/git.h>
#include <qel/settings_store.h>
#include <qel/sync.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/recovery.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/git_sandbox.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::SyncSettings;
using qel::platform::path_to_utf8;
using qel::testing::EnvGuard;
using qel::testing::read_text;
using qel::testing::ScratchDir;
using qel::testing::write_text;

// Far beyond what any of these operations needs; only a hang reaches it.
constexpr auto kHangLimit = 60s;

/// Runs `operation` on a thread of its own and fails the test when it has not
/// ended within kHangLimit; `unblock` then frees it so the thread can be joined.
template <typename Operation>
auto without_hang(Operation operation, const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, std::move(operation));
  if (done.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the operation blocked";
    unblock();
  }
  return done.get();
}

/// Opens and closes the FIFO's write end, which lets a blocked reader go on.
void feed_fifo(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

SyncSettings sample_record() {
  SyncSettings s;
  s.state = qel::SyncState::Declined;
  s.remote_url = "https://example.invalid/notes.git";
  s.consecutive_failures = 2;
  s.last_failure_reason = "timeout";
  return s;
}

/// Content for a file, with "@" standing for a path filled in by the test.
std::string with_path(std::string_view pattern, const fs::path& path) {
  std::string out;
  for (const char c : pattern) {
    if (c == '@') {
      out += path_to_utf8(path);
    } else {
      out += c;
    }
  }
  return out;
}

// ---- ".git" entries ----------------------------------------------------------

constexpr std::size_t kHuge = std::size_t{16} << 20U;

struct GitEntryCase {
  std::string name;
  std::function<void(const fs::path& git_entry, const fs::path& git_dir)> make;
  bool pending;
};

void PrintTo(const GitEntryCase& c, std::ostream* out) { *out << c.name; }

const std::vector<GitEntryCase>& git_entry_cases() {
  static const std::vector<GitEntryCase> cases = {
      // git writes one short line; a file far larger than that names nothing.
      {"huge_file_naming_the_directory_last",
       [](const fs::path& entry, const fs::path& git_dir) {
         std::string content;
         content.reserve(kHuge + 4096);
         while (content.size() < kHuge) content += "# padding that is no gitdir line\n";
         content += with_path("gitdir: @\n", git_dir);
         write_text(entry, content);
       },
       false},
      {"huge_binary_file",
       [](const fs::path& entry, const fs::path& git_dir) {
         std::string content = with_path("gitdir: @\n", git_dir);
         for (std::size_t i = 0; content.size() < kHuge; ++i)
           content += static_cast<char>(0x80 + i % 128);
         write_text(entry, content);
       },
       false},
      {"nul_bytes_on_other_lines",
       [](const fs::path& entry, const fs::path& git_dir) {
         write_text(entry, std::string("\0\0\n", 3) + with_path("gitdir: @\n", git_dir) +
                               std::string("\0", 1));
       },
       true},
      // No path holds a NUL byte, so the line names nothing; cutting the path
      // at the NUL would name the marked directory instead.
      {"nul_byte_inside_the_named_path",
       [](const fs::path& entry, const fs::path& git_dir) {
         write_text(entry, with_path("gitdir: @", git_dir) + std::string("\0", 1) + "-elsewhere\n");
       },
       false},
      {"fifo",
       [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); },
       false},
      {"link_to_a_device_without_end",
       [](const fs::path& entry, const fs::path&) { fs::create_symlink("/dev/zero", entry); },
       false},
      {"link_to_itself",
       [](const fs::path& entry, const fs::path&) { fs::create_symlink(entry, entry); }, false},
  };
  return cases;
}

class GitEntry : public ::testing::TestWithParam<GitEntryCase> {};

TEST_P(GitEntry, AnswersPromptlyWithoutReadingPastWhatItNeeds) {
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  const fs::path git_dir = scratch.path() / "gd";
  fs::create_directories(tree);
  fs::create_directories(git_dir / "rebase-merge");
  GetParam().make(tree / ".git", git_dir);
  if (HasFatalFailure()) return;

  const bool pending = without_hang([&] { return qel::gitfile_rebase_pending(tree); },
                                    [&] { feed_fifo(tree / ".git"); });
  EXPECT_EQ(pending, GetParam().pending);
}

INSTANTIATE_TEST_SUITE_P(Edges, GitEntry, ::testing::ValuesIn(git_entry_cases()),
                         [](const auto& row) { return row.param.name; });

// ---- the data directory and the settings file ----------------------------------

class DataDirectory : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  EnvGuard home_{"QEL_HOME", path_to_utf8(scratch_.path() / "home")};
  // No git at all: a pull fails at once and only the bookkeeping runs.
  EnvGuard no_git_{"PATH", path_to_utf8(scratch_.path() / "no-git-here")};
};

TEST_F(DataDirectory, SettingsFifoLoadsTheDefaultAndIsNotReplaced) {
  fs::create_directories(scratch_.path() / "home");
  const fs::path fifo = scratch_.path() / "home" / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(without_hang([] { return qel::load_sync_settings(); }, [&] { feed_fifo(fifo); }),
            SyncSettings{});
  const auto saved = without_hang([] { return qel::save_sync_settings(sample_record()); },
                                  [&] { feed_fifo(fifo); });
  EXPECT_FALSE(saved.has_value()) << "a FIFO is no settings file to replace";
  without_hang([] { qel::record_pull_outcome(std::unexpected(qel::GitError{qel::Timeout{}})); },
               [&] { feed_fifo(fifo); });
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(DataDirectory, SettingsLinkedToADeviceWithoutEndLoadsTheDefault) {
  fs::create_directories(scratch_.path() / "home");
  fs::create_symlink("/dev/zero", scratch_.path() / "home" / "settings.json");
  // Only the load: a save through this link must never be tried on /dev/zero.
  EXPECT_EQ(without_hang([] { return qel::load_sync_settings(); }, [] {}), SyncSettings{});
}

TEST_F(DataDirectory, RegularFileAsDataDirectoryKeepsItsContent) {
  const fs::path file = scratch_.path() / "home";
  write_text(file, "not a directory, and precious");

  EXPECT_EQ(qel::data_dir(), file);
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(qel::save_sync_settings(sample_record()).has_value());
  qel::record_pull_outcome(std::unexpected(qel::GitError{qel::Timeout{}}));
  const auto pulled = qel::pull_branch("main", scratch_.path());
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(std::holds_alternative<qel::SpawnFailed>(pulled.error()))
      << qel::debug_form(pulled.error());
  EXPECT_EQ(read_text(file), "not a directory, and precious");
}

// A directory in which nobody, root included, can create a file.
TEST_F(DataDirectory, ReadOnlySystemDirectoryRecordsNothingAndDoesNotStop) {
  const fs::path proc_dir = "/proc/self/fdinfo";
  if (!fs::is_directory(proc_dir)) GTEST_SKIP() << proc_dir << " is not there";
  const EnvGuard home{"QEL_HOME", path_to_utf8(proc_dir)};

  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(qel::save_sync_settings(sample_record()).has_value());
  qel::record_pull_outcome(std::unexpected(qel::GitError{qel::Timeout{}}));
  qel::record_pull_outcome(std::expected<std::string, qel::GitError>(""));
  EXPECT_FALSE(fs::exists(proc_dir / "settings.json"));
}

TEST_F(DataDirectory, DirectoryWithoutWriteAccessKeepsTheRecord) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  ASSERT_TRUE(qel::save_sync_settings(sample_record()).has_value());
  const std::string before = read_text(qel::settings_path());
  fs::permissions(scratch_.path() / "home", fs::perms::owner_read | fs::perms::owner_exec);

  qel::record_pull_outcome(std::unexpected(qel::GitError{qel::Timeout{}}));
  EXPECT_FALSE(qel::save_sync_settings(SyncSettings{}).has_value());
  EXPECT_EQ(read_text(scratch_.path() / "home" / "settings.json"), before);
  EXPECT_EQ(qel::load_sync_settings(), sample_record());
  fs::permissions(scratch_.path() / "home", fs::perms::owner_all);
}

// ---- QEL_HOME values -------------------------------------------------------------

struct HomeCase {
  std::string name;
  std::string leaf;  // the last component of QEL_HOME, under a scratch directory
};

void PrintTo(const HomeCase& c, std::ostream* out) { *out << c.name; }

const HomeCase kOddHomes[] = {
    {"line_feed_and_tab", "two\nlines\tand a tab"},
    {"quotes_and_backslashes", "say \"hi\" \\ 'there'"},
    {"leading_dash", "-rf"},
    {"leading_and_trailing_blanks", "  padded  "},
    {"shell_and_format_characters", "$HOME %s %n ; | & * ? ~ `x`"},
    {"non_ascii", "caf\u00e9 \u65e5\u672c \U0001F600"},
    {"combining_mark_and_bidi_control", "e\u0301\u202Etxt"},
    {"white_space_only_unicode", "\u3000\u00a0"},
    {"control_characters", "\x01\x1b[31m\x7f"},
};

class OddHome : public ::testing::TestWithParam<HomeCase> {};

TEST_P(OddHome, IsUsedVerbatimAndHoldsTheRecord) {
  const ScratchDir scratch;
  const fs::path home = scratch.path() / qel::platform::path_from_utf8(GetParam().leaf);
  const EnvGuard override_home{"QEL_HOME", path_to_utf8(home)};

  EXPECT_EQ(qel::data_dir(), home);
  ASSERT_TRUE(qel::save_sync_settings(sample_record()).has_value());
  EXPECT_EQ(qel::load_sync_settings(), sample_record());
  EXPECT_TRUE(fs::is_regular_file(home / "settings.json"));
  // Nothing was made beside it under a trimmed or otherwise changed name.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(scratch.path())) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{home});
}

INSTANTIATE_TEST_SUITE_P(Values, OddHome, ::testing::ValuesIn(kOddHomes),
                         [](const auto& row) { return row.param.name; });

TEST(UncreatableHome, NamesTooLongStopWithTheFixedMessage) {
  const ScratchDir scratch;
  const std::string long_component(300, 'n');
  std::string long_path = path_to_utf8(scratch.path());
  while (long_path.size() < 5000) long_path += "/" + std::string(200, 'p');
  for (const std::string& value : {path_to_utf8(scratch.path() / long_component), long_path}) {
    const EnvGuard home{"QEL_HOME", value};
    try {
      (void)qel::load_sync_settings();
      ADD_FAILURE() << "no stop for a QEL_HOME of " << value.size() << " bytes";
    } catch (const qel::FatalError& stop) {
      EXPECT_TRUE(
          std::string_view(stop.what()).starts_with("Failed to create QEL_HOME directory: "))
          << stop.what();
    }
  }
}

// ---- git output that is not UTF-8 ------------------------------------------------

// Stands in for git: the stash and the fetch succeed, and the rebase fails with
// standard error that is not UTF-8 (or, with QEL_TEST_FETCH_FAILS, the fetch does).
constexpr std::string_view kBadOutputGit = R"(#!/bin/sh
case "$3" in
  fetch)
    if [ -n "$QEL_TEST_FETCH_FAILS" ]; then
      printf 'fatal: \377\376 unreadable\n' >&2
      exit 128
    fi ;;
  rebase)
    printf '\377\376 progress\n'
    printf 'error: could not apply \303\050 \355\240\200 x\n\300\257hint\n' >&2
    exit 1 ;;
esac
exit 0
)";

class NotUtf8Output : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(git_dir_.path() / "git", kBadOutputGit);
    fs::permissions(git_dir_.path() / "git", fs::perms::owner_all);
    fs::create_directories(scratch_.path() / "tree");
  }

  ScratchDir scratch_;
  // Beside the test program: the temporary directory may forbid running programs.
  ScratchDir git_dir_{fs::current_path()};
  EnvGuard home_{"QEL_HOME", path_to_utf8(scratch_.path() / "home")};
  EnvGuard path_{"PATH", path_to_utf8(git_dir_.path())};
};

TEST_F(NotUtf8Output, FailedRebaseIsRecordedAsValidTextThatLoadsBack) {
  const auto pulled = qel::pull_branch("main", scratch_.path() / "tree");
  ASSERT_FALSE(pulled.has_value());
  const auto* nonzero = std::get_if<qel::Nonzero>(&pulled.error());
  ASSERT_NE(nonzero, nullptr) << qel::debug_form(pulled.error());
  const std::string decoded = qel::decode_utf8_lossy(
      std::string_view("error: could not apply \xC3\x28 \xED\xA0\x80 x\n\xC0\xAFhint\n"));
  EXPECT_EQ(nonzero->stderr_text, decoded);

  const SyncSettings recorded = qel::load_sync_settings();
  EXPECT_EQ(recorded.consecutive_failures, 1U);
  EXPECT_EQ(recorded.last_failure_reason,
            "nonzero: " + std::string(qel::trim_white_space(decoded)));
  EXPECT_TRUE(qel::is_valid_utf8(read_text(qel::settings_path())));
}

TEST_F(NotUtf8Output, FailedFetchIsReturnedDecodedAndNothingRecorded) {
  const EnvGuard fetch_fails{"QEL_TEST_FETCH_FAILS", "1"};
  const auto pulled = qel::pull_branch("main", scratch_.path() / "tree");
  ASSERT_FALSE(pulled.has_value());
  const auto* nonzero = std::get_if<qel::Nonzero>(&pulled.error());
  ASSERT_NE(nonzero, nullptr) << qel::debug_form(pulled.error());
  EXPECT_EQ(nonzero->stderr_text, "fatal: \xEF\xBF\xBD\xEF\xBF\xBD unreadable\n");
  EXPECT_FALSE(fs::exists(scratch_.path() / "home" / "settings.json"));
}

// ---- branch names ------------------------------------------------------------------

/// A bare remote whose "main" and a branch with a Unicode name each hold one
/// commit, and a working clone of it, all under a hermetic git configuration.
class BranchName : public ::testing::Test {
 protected:
  static constexpr std::string_view kUnicodeBranch = "zweig-\u00fc-\u5206\u652f";

  void SetUp() override {
    if (!qel::run_git(std::vector<std::string>{"--version"}, std::nullopt, 1min))
      GTEST_SKIP() << "no git on PATH";
    write_text(root() / "gitconfig", "");
    const std::string remote = path_to_utf8(root() / "remote.git");
    git({"init", "--bare", "--initial-branch=main", remote});
    git({"clone", remote, path_to_utf8(root() / "seed")});
    commit("seed", "notes.txt", "main\n");
    git({"-C", path_to_utf8(root() / "seed"), "push", "origin", "main"});
    git({"clone", remote, path_to_utf8(work())});
    git({"-C", path_to_utf8(root() / "seed"), "checkout", "-b", std::string(kUnicodeBranch)});
    commit("seed", "notes.txt", "unicode branch\n");
    git({"-C", path_to_utf8(root() / "seed"), "push", "origin", std::string(kUnicodeBranch)});
  }

  static void git(std::initializer_list<std::string> args) {
    auto done = qel::run_git(std::vector<std::string>(args), std::nullopt, 2min);
    ASSERT_TRUE(done.has_value()) << qel::debug_form(done.error());
  }

  void commit(std::string_view repo, const std::string& file, std::string_view content) {
    const std::string dir = path_to_utf8(root() / repo);
    write_text(root() / repo / file, content);
    git({"-C", dir, "add", file});
    git({"-C", dir, "-c", "user.email=qel-test@example.invalid", "-c", "user.name=qel-test",
         "commit", "-m", "change"});
  }

  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }
  [[nodiscard]] fs::path work() const { return root() / "work"; }
  [[nodiscard]] bool recorded() const { return fs::exists(root() / "home" / "settings.json"); }

  ScratchDir scratch_;
  qel::testing::GitSandbox sandbox_{scratch_.path()};
  EnvGuard name_{"GIT_COMMITTER_NAME", "qel-test"};
  EnvGuard email_{"GIT_COMMITTER_EMAIL", "qel-test@example.invalid"};
};

TEST_F(BranchName, UnicodeNameIsFetchedAndRebasedOnto) {
  const auto pulled = qel::pull_branch(kUnicodeBranch, work());
  ASSERT_TRUE(pulled.has_value()) << qel::debug_form(pulled.error());
  EXPECT_EQ(read_text(work() / "notes.txt"), "unicode branch\n");
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
}

TEST_F(BranchName, NamesGitRefusesEndTheFetchAndRecordNothing) {
  for (const std::string branch :
       {"with space", "line\nfeed", "tab\there", "nicht-da-\u00f6", "a..b", "x~1^2:"}) {
    const auto pulled = qel::pull_branch(branch, work());
    ASSERT_FALSE(pulled.has_value()) << branch;
    EXPECT_TRUE(std::holds_alternative<qel::Nonzero>(pulled.error()))
        << qel::debug_form(pulled.error());
    EXPECT_FALSE(recorded()) << branch;
  }
  EXPECT_EQ(read_text(work() / "notes.txt"), "main\n");
}

// Names that a fetch reads as a refspec or as HEAD: refused in git's words
// before anything runs, so no ref moves ("+main:refs/heads/keep" once reset
// the local "keep" to the remote's "main", ":refs/heads/x" made a branch "x")
// and nothing is recorded ("HEAD" once cleared the record as a success).
TEST_F(BranchName, RefspecsAndHeadAreRefusedAndMoveNoRef) {
  git({"-C", path_to_utf8(work()), "checkout", "-b", "keep"});
  commit("work", "local.txt", "unpushed\n");
  git({"-C", path_to_utf8(work()), "checkout", "main"});
  const auto keep_before =
      qel::run_git(std::vector<std::string>{"-C", path_to_utf8(work()), "rev-parse", "keep"},
                   std::nullopt, 1min);
  ASSERT_TRUE(keep_before.has_value()) << qel::debug_form(keep_before.error());
  SyncSettings earlier;
  earlier.consecutive_failures = 3;
  earlier.last_failure_reason = "timeout";
  ASSERT_TRUE(qel::save_sync_settings(earlier).has_value());

  for (const std::string branch :
       {"+main:refs/heads/keep", ":refs/heads/x", "main:refs/heads/y", "HEAD", "@", "", "+main"}) {
    const auto pulled = qel::pull_branch(branch, work());
    ASSERT_FALSE(pulled.has_value()) << branch;
    const auto* nonzero = std::get_if<qel::Nonzero>(&pulled.error());
    ASSERT_NE(nonzero, nullptr) << qel::debug_form(pulled.error());
    EXPECT_EQ(nonzero->stderr_text, "fatal: '" + branch + "' is not a valid branch name\n");
  }
  const auto keep_after =
      qel::run_git(std::vector<std::string>{"-C", path_to_utf8(work()), "rev-parse", "keep"},
                   std::nullopt, 1min);
  ASSERT_TRUE(keep_after.has_value()) << qel::debug_form(keep_after.error());
  EXPECT_EQ(*keep_after, *keep_before);
  const auto branches = qel::run_git(
      std::vector<std::string>{"-C", path_to_utf8(work()), "branch", "--format=%(refname:short)"},
      std::nullopt, 1min);
  ASSERT_TRUE(branches.has_value()) << qel::debug_form(branches.error());
  EXPECT_EQ(*branches, "keep\nmain");
  EXPECT_EQ(qel::load_sync_settings(), earlier);
}

}  // namespace
