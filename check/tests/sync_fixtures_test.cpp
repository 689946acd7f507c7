// Tests of the check's fixtures: diagnostic forms, the guards and the git fixtures.
#include "common/sync_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "harness/assert.h"
#include "harness/check_failure.h"
#include "platform/env.h"
#include "support/fake_git.h"
#include "support/run_program.h"
#include "support/scratch_env.h"
#include "support/search_path.h"
#include "support/text_file.h"

namespace qel::check {
namespace {

namespace fs = std::filesystem;
using qel::testing::EnvGuard;
using qel::testing::FakeControl;
using qel::testing::find_on_path;
using qel::testing::GitWrapper;

// The message a call stops the check with, or nullopt when it returns.
template <class Call>
std::optional<std::string> stop_message(Call&& call) {
  // Catches CheckFailure alone. Any other exception leaves the function and fails the test, so it
  // cannot be mistaken for a check that stopped.
  try {
    call();
  } catch (const CheckFailure& failure) {
    // Copied into a string here, since the text belongs to an exception that ends with this
    // handler.
    return failure.what();
  }
  return std::nullopt;
}

std::string file_bytes(const fs::path& path) { return qel::testing::read_text(path); }

void write_bytes(const fs::path& path, std::string_view bytes) {
  // Binary mode keeps the bytes as given; text mode on Windows would write "\n" as CR LF and spoil
  // the cases about line ends.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---- diagnostic forms ------------------------------------------------------

struct ArgsCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string_view form;
};

// Rows show up by name in failure reports and CTest.
void PrintTo(const ArgsCase& row, std::ostream* out) { *out << row.name; }

// The expected forms are raw strings, so a \n in them is a backslash and a letter: the word "e",
// newline, "f", tab, "g" goes in with real control characters and comes out with visible escapes.
const ArgsCase kArgsCases[] = {
    {"push_origin_main", {"push", "origin", "main"}, R"(["push", "origin", "main"])"},
    {"empty", {}, "[]"},
    {"one", {"status"}, R"(["status"])"},
    {"escapes", {"a\"b", "c\\d", "e\nf\tg"}, R"(["a\"b", "c\\d", "e\nf\tg"])"},
};

class ArgsForm : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ArgsForm, QuotesEachWordBetweenBrackets) {
  EXPECT_EQ(args_form(GetParam().args), GetParam().form);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ArgsForm, ::testing::ValuesIn(kArgsCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The second path needs no Windows: elsewhere it is simply a name with two backslashes in it, and
// each of them must still be doubled.
TEST(DiagnosticForms, DirectoryIsOneQuotedStringWithBackslashesDoubled) {
  EXPECT_EQ(dir_form(fs::path("/tmp/qel \"x\"/seeder")), R"("/tmp/qel \"x\"/seeder")");
  EXPECT_EQ(dir_form(fs::path("C:\\Users\\qel")), R"("C:\\Users\\qel")");
}

// The quotes and escapes inside Some(...) keep a text that reads "None" apart from no text at all.
TEST(DiagnosticForms, OptionalTextIsNoneOrSome) {
  EXPECT_EQ(diagnostic_form(std::optional<std::string>()), "None");
  EXPECT_EQ(diagnostic_form(std::optional<std::string>("timeout")), R"(Some("timeout"))");
  EXPECT_EQ(diagnostic_form(std::optional<std::string>("nonzero: \"x\"\n")),
            R"(Some("nonzero: \"x\"\n"))");
}

// Strings are shown quoted and escaped, so a difference in line ends is visible, while numbers
// stay bare. Equal values must return without a stop, hence the nullopt.
TEST(DiagnosticForms, EqualityFailureShowsMessageFoundAndExpected) {
  EXPECT_EQ(
      stop_message([] { check_eq(std::string("seed\n"), std::string("seed v2\n"), "content"); }),
      "assertion `left == right` failed: content\n  left: \"seed\\n\"\n right: \"seed v2\\n\"");
  EXPECT_EQ(stop_message([] { check_eq(std::uint32_t{3}, std::uint32_t{0}, "count"); }),
            "assertion `left == right` failed: count\n  left: 3\n right: 0");
  EXPECT_EQ(stop_message([] { check_eq(std::string("same"), std::string("same"), "equal"); }),
            std::nullopt);
}

// ---- read_text -------------------------------------------------------------

struct ReadCase {
  std::string_view name;
  std::string_view bytes;
  std::string_view text;
};

void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }

// Folding is one pass without going back: in "\r\r\n" the last two bytes become "\n" and the first
// CR stays, giving "\r\n", which is not folded again. The byte FF cannot occur in UTF-8, and a
// single one makes the whole text empty, including the valid "ok" before it. An empty result
// therefore doesn't tell an empty file from an unreadable one.
const ReadCase kReadCases[] = {
    {"crlf_pairs_become_lf", "a\r\nb\r\n", "a\nb\n"},
    {"lone_cr_stays", "a\rb", "a\rb"},
    {"cr_before_crlf", "\r\r\n", "\r\n"},
    {"crlf_crlf_no_overlap", "\r\n\r\n", "\n\n"},
    {"trailing_cr_stays", "a\r", "a\r"},
    {"plain_lf_untouched", "seed v2\n", "seed v2\n"},
    {"utf8_kept", "gr\xC3\xBC\xC3\x9F\r\n", "gr\xC3\xBC\xC3\x9F\n"},
    {"invalid_utf8_is_empty", "ok\xFF\n", ""},
    {"empty_file", "", ""},
};

class ReadText : public ::testing::TestWithParam<ReadCase> {
 protected:
  ScratchDir dir_;
};

// The file is written in binary, so any change between the row's bytes and its text comes from
// read_text.
TEST_P(ReadText, FoldsLineEnds) {
  const fs::path file = dir_.path() / "file.txt";
  write_bytes(file, GetParam().bytes);
  EXPECT_EQ(read_text(file), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadText, ::testing::ValuesIn(kReadCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Neither case stops the check. The caller sees an empty text, and a later comparison of contents
// has to report the trouble.
TEST(ReadTextMissing, MissingFileAndDirectoryReadAsEmpty) {
  const ScratchDir dir;
  EXPECT_EQ(read_text(dir.path() / "absent.txt"), "");
  EXPECT_EQ(read_text(dir.path()), "");
}

// ---- ScratchDir ------------------------------------------------------------

// Points TMPDIR (TMP on Windows) at a private directory so that what the guards leave behind
// in "the temporary-files directory" can be seen.
class PrivateTmp : public ::testing::Test {
 protected:
  ScratchDir base_;  // made in the real temporary directory, before TMPDIR moves
  EnvGuard tmpdir_{qel::testing::kTempDirVariable, platform::path_to_utf8(base_.path())};
};

using ScratchDirTest = PrivateTmp;

TEST_F(ScratchDirTest, IsFreshEmptyAbsoluteAndInsideTheTemporaryDirectory) {
  const ScratchDir one;
  const ScratchDir two;
  for (const ScratchDir* dir : {&one, &two}) {
    EXPECT_TRUE(dir->path().is_absolute());
    EXPECT_TRUE(qel::testing::is_empty_dir(dir->path()));
    EXPECT_EQ(dir->path().parent_path(), base_.path());
  }
  EXPECT_NE(one.path(), two.path());
}

TEST_F(ScratchDirTest, RemovesEverythingInsideAtScopeEnd) {
  {
    const ScratchDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    write_bytes(dir.path() / "a" / "b" / "file", "x");
    write_bytes(dir.path() / "top", "y");
  }
  EXPECT_TRUE(qel::testing::is_empty_dir(base_.path()));
}

TEST_F(ScratchDirTest, RemovesItAlsoWhenTheCheckStopsAndIgnoresAFailedRemoval) {
  EXPECT_EQ(stop_message([] {
              const ScratchDir dir;
              write_bytes(dir.path() / "file", "x");
              fail("stopped");
            }),
            "stopped");
  EXPECT_TRUE(qel::testing::is_empty_dir(base_.path()));
  // Already gone when the guard ends: nothing to remove, nothing thrown.
  EXPECT_NO_THROW({
    const ScratchDir dir;
    fs::remove_all(dir.path());
  });
}

TEST_F(ScratchDirTest, MissingTemporaryDirectoryThrowsAndStopsTheCheck) {
  const EnvGuard missing{qel::testing::kTempDirVariable,
                         platform::path_to_utf8(base_.path() / "absent")};
  try {
    const ScratchDir dir;
    ADD_FAILURE() << "made " << dir.path();
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("failed to ")) << error.what();
  }
}

// ---- HomeOverride ----------------------------------------------------------

enum class Before { Unset, Text, NotUnicode };

// The state of QEL_HOME before the override and the one required after it. For Text the two are
// the same, so `after` also supplies the value to set.
struct HomeCase {
  std::string_view name;
  Before before;
  std::optional<std::string> after;  // nullopt: unset afterwards
};

void PrintTo(const HomeCase& row, std::ostream* out) { *out << row.name; }

// The text row has a space and a non-ASCII letter, to catch a restore that mangles either. A value
// that is not Unicode cannot be held as text, so it is not put back and the variable ends up
// unset. That row is left out on Windows, where its bytes are not set.
const HomeCase kHomeCases[] = {
    {"unset_stays_unset", Before::Unset, std::nullopt},
    {"text_is_restored", Before::Text, "/some where/qel \xC3\xBC"},
#if !defined(_WIN32)
    {"not_unicode_is_removed", Before::NotUnicode, std::nullopt},
#endif
};

class HomeOverrideTest : public ::testing::TestWithParam<HomeCase> {
 protected:
  // Runs after keep_ has saved the process's own QEL_HOME, so it can overwrite the variable
  // freely.
  void SetUp() override {
    switch (GetParam().before) {
      case Before::Unset: ASSERT_TRUE(platform::unset_env("QEL_HOME").has_value()); break;
      case Before::Text:
        ASSERT_TRUE(platform::set_env("QEL_HOME", *GetParam().after).has_value());
        break;
      case Before::NotUnicode:
#if !defined(_WIN32)
        // Goes round platform::set_env and writes the raw bytes FF FE, which are not valid UTF-8,
        // straight into the environment.
        ASSERT_EQ(::setenv("QEL_HOME", "/tmp/\xFF\xFE", 1), 0);
#endif
        break;
    }
  }

  // Shared by the normal and the stopping path, which must leave the same state behind.
  void expect_restored() const {
    const auto now = platform::get_env("QEL_HOME");
    if (GetParam().after) {
      EXPECT_EQ(now, *GetParam().after);
    } else {
      // Removed, not merely emptied.
      ASSERT_FALSE(now.has_value()) << "QEL_HOME holds " << qel::quoted(*now);
      // Tells a missing variable from one that is there but cannot be read as text; both give no
      // value, and only the first is right here.
      EXPECT_EQ(now.error(), platform::EnvError::Unset);
    }
  }

  // Keeps these cases from leaking: whatever SetUp writes into QEL_HOME, the value from before the
  // test comes back at its end.
  EnvGuard keep_{"QEL_HOME", std::nullopt};
  ScratchDir dir_;
};

TEST_P(HomeOverrideTest, PointsAtTheDirectoryThenRestores) {
  {
    const HomeOverride home(dir_.path());
    EXPECT_EQ(platform::get_env("QEL_HOME"), platform::path_to_utf8(dir_.path()));
    // previous() returns text or nothing, so the unset and the not-Unicode case look alike to its
    // caller.
    if (GetParam().before == Before::Text) {
      EXPECT_EQ(home.previous(), GetParam().after);
    } else {
      EXPECT_EQ(home.previous(), std::nullopt);
    }
  }
  // Called after the inner scope has closed, because the override restores the variable in its
  // destructor.
  expect_restored();
}

// fail() throws past the guard, so this covers the restore that happens while the stack unwinds.
TEST_P(HomeOverrideTest, RestoresAlsoWhenTheCheckStops) {
  EXPECT_EQ(stop_message([this] {
              const HomeOverride home(dir_.path());
              fail("stopped inside");
            }),
            "stopped inside");
  expect_restored();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HomeOverrideTest, ::testing::ValuesIn(kHomeCases),
                         [](const auto& row) { return std::string(row.param.name); });

using GuardOrder = PrivateTmp;

TEST_F(GuardOrder, OverrideEndsWhileTheScratchDirectoryStillExists) {
  const EnvGuard keep{"QEL_HOME", "before"};
  std::optional<bool> existed_when_override_ended;
  {
    // The override's end runs first; record what it saw from a guard made
    // between the two.
    const ScratchDir scratch;
    struct Probe {
      const fs::path& dir;
      std::optional<bool>& seen;
      ~Probe() { seen = fs::exists(dir) && platform::get_env("QEL_HOME") == "before"; }
    } probe{scratch.path(), existed_when_override_ended};
    const HomeOverride home(scratch.path());
  }
  EXPECT_EQ(existed_when_override_ended, true);
  EXPECT_TRUE(qel::testing::is_empty_dir(base_.path()));
}

// ---- git fixtures ----------------------------------------------------------

// Each case gets a scratch directory of its own and the real git's path; the
// PATH and QEL_HOME of the test process are put back afterwards.
class GitFixtures : public ::testing::Test {
 protected:
  // Finds the real git while PATH is still untouched. The skip also keeps the test body from
  // running, so the bodies can rely on real_git_.
  void SetUp() override {
    auto git = find_on_path("git");
    if (!git) GTEST_SKIP() << "git not on PATH";
    real_git_ = *git;
  }

  // Puts a wrapper around the real git first on PATH, or makes it the only
  // git there is.
  void use_wrapper(const std::vector<FakeControl>& controls, bool only = false) {
    // With `only` set, PATH holds nothing but the wrapper's directory; otherwise the old PATH
    // follows it.
    wrapper_.emplace(dir_.path() / "bin", real_git_, controls, only);
  }

  void use_no_git() {
    // Stays empty: it replaces PATH as a whole, so no git can be found until path_ is reset.
    const fs::path bin = dir_.path() / "empty-bin";
    fs::create_directories(bin);
    path_.emplace("PATH", platform::path_to_utf8(bin));
  }

  // A clone ("clone") of a new, empty bare remote ("remote.git").
  fs::path clone_of_empty_remote() {
    const fs::path remote = dir_.path() / "remote.git";
    fs::path clone = dir_.path() / "clone";
    init_bare_remote(remote);
    clone_repo(remote, clone);
    return clone;
  }

  // Declared first so that it is removed last, after wrapper_ and path_ have taken their
  // directories inside it off PATH again.
  ScratchDir dir_;
  fs::path real_git_;
  std::optional<EnvGuard> path_;
  std::optional<GitWrapper> wrapper_;
};

TEST_F(GitFixtures, GitAvailableTellsAUsableGitAndPrintsNothing) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The three answers are stored and judged after the captures have ended; a failure reported in
  // between would land in the captured output.
  const bool with_git = git_available();
  use_no_git();
  const bool without_git = git_available();
  // Must come before the wrapper is made. The wrapper remembers the PATH it finds and puts that
  // one back, and it ends before path_ would, so the two changes to PATH must not overlap.
  path_.reset();
  // This git starts but ends with code 1, and that must count as no usable git, just like a
  // missing one.
  use_wrapper({{"EXIT", "1"}});
  const bool failing_git = git_available();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(with_git);
  EXPECT_FALSE(without_git);
  EXPECT_FALSE(failing_git);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(GitFixtures, MissingGitStopsEachFixtureWithItsStartMessage) {
  // The directory has to exist, so that the missing git is the one reason why `status` cannot
  // start.
  fs::create_directories(dir_.path() / "repo");
  use_no_git();
  // Asks for something after the prefix as well, so a message that lost the system's reason fails,
  // without fixing its wording.
  const auto starts = [](const std::optional<std::string>& message, std::string_view prefix) {
    return message && message->starts_with(prefix) && message->size() > prefix.size();
  };
  EXPECT_PRED2(starts, stop_message([&] { (void)git_output(dir_.path() / "repo", {"status"}); }),
               "git spawn failed: ");
  EXPECT_PRED2(starts, stop_message([&] { init_bare_remote(dir_.path() / "remote.git"); }),
               "git init --bare spawn failed: ");
  EXPECT_PRED2(starts,
               stop_message([&] { clone_repo(dir_.path() / "remote.git", dir_.path() / "c"); }),
               "git clone spawn failed: ");
}

TEST_F(GitFixtures, InitFallsBackSilentlyWhenGitRejectsTheBranchFlag) {
  // The first form fails as an older git would; the second starts on the
  // default branch that git is configured with.
  use_wrapper({{"MATCH", "--initial-branch"},
               {"MATCH_STDERR", "error: unknown option\n"},
               {"MATCH_EXIT", "129"},
               {"INIT_REAL_CONFIG", "init.defaultBranch=trunk"}});
  // The parent directory does not exist yet, so this also shows that init copes with a missing
  // one.
  const fs::path remote = dir_.path() / "nested" / "remote.git";
  ::testing::internal::CaptureStderr();
  init_bare_remote(remote);
  // The first attempt did write an error, and it must not reach the user, because the second
  // attempt succeeds.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(git_stdout(remote, {"rev-parse", "--is-bare-repository"}), "true");
  // Only the form without the branch flag takes the configured default, so "trunk" proves that the
  // fallback made this repository.
  EXPECT_EQ(git_stdout(remote, {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
}

TEST_F(GitFixtures, InitReportsTheSecondFormsFailure) {
  // These controls hit every `init`, with or without the flag, so both attempts fail and the
  // message has to come from the second.
  use_wrapper({{"INIT_STDERR", "init broken\n"}, {"INIT_EXIT", "1"}});
  EXPECT_EQ(stop_message([&] { init_bare_remote(dir_.path() / "remote.git"); }),
            "git init --bare failed: init broken\n");
}

TEST_F(GitFixtures, InitReportsASecondFormThatCannotStart) {
  // The wrapper moves itself away on the first form, so the second cannot start.
  use_wrapper({{"MATCH", "--initial-branch"}, {"MATCH_EXIT", "129"}, {"MATCH_VANISH", "1"}}, true);
  // The wrapper was made the only git on PATH. With the old PATH behind it, the second attempt
  // would find the real git and succeed.
  const auto message = stop_message([&] { init_bare_remote(dir_.path() / "remote.git"); });
  ASSERT_TRUE(message.has_value());
  // The words "(no flag)" tell this stop apart from a first attempt that could not start, whose
  // message lacks them.
  EXPECT_TRUE(message->starts_with("git init --bare (no flag) spawn failed: ")) << *message;
}

TEST_F(GitFixtures, InitOnAnExistingDirectorySucceeds) {
  const fs::path remote = dir_.path() / "remote.git";
  fs::create_directories(remote);
  init_bare_remote(remote);
  EXPECT_EQ(git_stdout(remote, {"rev-parse", "--is-bare-repository"}), "true");
}

// The remote has no commits, so HEAD names a branch that does not exist yet, and current_branch
// must still give its name.
TEST_F(GitFixtures, CloneOfAnEmptyRemoteHasTheUnbornBranchAndTheScratchIdentity) {
  const fs::path remote = dir_.path() / "remote.git";
  const fs::path clone = dir_.path() / "clone";
  init_bare_remote(remote);
  clone_repo(remote, clone);
  EXPECT_EQ(current_branch(clone), "main");
  // Reads back what clone_repo configured; without an identity the later commits would depend on
  // the settings of the machine.
  EXPECT_EQ(git_stdout(clone, {"config", "user.email"}), kScratchEmail);
  EXPECT_EQ(git_stdout(clone, {"config", "user.name"}), "qel-test");
  EXPECT_EQ(git_stdout(clone, {"remote", "get-url", "origin"}), platform::path_to_utf8(remote));
}

TEST_F(GitFixtures, CloneOfAMissingRemoteStopsWithGitsError) {
  const auto message =
      stop_message([&] { clone_repo(dir_.path() / "absent.git", dir_.path() / "c"); });
  ASSERT_TRUE(message.has_value());
  // git for Windows says "Cloning into ..." before it finds nothing there.
  EXPECT_TRUE(message->starts_with("git clone failed: ")) << *message;
  // Searched for anywhere after the prefix, since other lines of git may come before it.
  EXPECT_NE(message->find("fatal: "), std::string::npos) << *message;
}

TEST_F(GitFixtures, GitOutputReturnsNormallyWhenGitFails) {
  const fs::path clone = clone_of_empty_remote();
  // The clone of an empty remote tracks its unborn branch; once that is
  // removed, a second removal fails.
  ASSERT_TRUE(git_output(clone, {"branch", "--unset-upstream"}).status.success());
  const ProcessOutput output = git_output(clone, {"branch", "--unset-upstream"});
  EXPECT_FALSE(output.status.success());
  EXPECT_NE(output.stderr_bytes, "");
}

TEST_F(GitFixtures, GitOkAndGitStdoutStopWithArgumentsDirectoryAndStderr) {
  const fs::path clone = clone_of_empty_remote();
  const std::vector<std::string> args{"rev-parse", "--abbrev-ref", "@{upstream}"};
  const ProcessOutput output = git_output(clone, args);
  ASSERT_FALSE(output.status.success());
  const std::string expected = "git [\"rev-parse\", \"--abbrev-ref\", \"@{upstream}\"] failed in " +
                               dir_form(clone) + ": " + output.stderr_bytes;
  EXPECT_EQ(stop_message([&] { git_ok(clone, args); }), expected);
  EXPECT_EQ(stop_message([&] { (void)git_stdout(clone, args); }), expected);
}

TEST_F(GitFixtures, StderrInMessagesIsDecodedLossilyAndNotTrimmed) {
  // The bytes are given in hex because ff is not valid UTF-8. In the message that one byte becomes
  // U+FFFD, bytes EF BF BD, while the two leading spaces and both newlines stay.
  use_wrapper(
      {{"STATUS_STDERR_HEX", "20 20 62 61 64 20 ff 20 62 79 74 65 0a 0a"}, {"STATUS_EXIT", "2"}});
  fs::create_directories(dir_.path() / "repo");
  EXPECT_EQ(stop_message([&] { git_ok(dir_.path() / "repo", {"status"}); }),
            "git [\"status\"] failed in " + dir_form(dir_.path() / "repo") + ": " +
                "  bad \xEF\xBF\xBD byte\n\n");
}

TEST_F(GitFixtures, GitStdoutTrimsTheEndsOnly) {
  const fs::path remote = dir_.path() / "remote.git";
  init_bare_remote(remote);
  // Two spaces in front, two in the middle, a space and a tab at the end: the outer ones must go
  // and the inner pair must stay.
  git_ok(remote, {"config", "qel.value", "  two  words \t"});
  EXPECT_EQ(git_stdout(remote, {"config", "qel.value"}), "two  words");
}

TEST_F(GitFixtures, CommitFileWritesExactBytesAndReturnsTheShortId) {
  const fs::path clone = clone_of_empty_remote();
  const std::string id = commit_file(clone, "seed.txt", "seed\n", "seed commit");
  EXPECT_EQ(file_bytes(clone / "seed.txt"), "seed\n");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id, git_stdout(clone, {"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(git_stdout(clone, {"log", "-1", "--format=%s|%an|%ae"}),
            "seed commit|qel-test|" + std::string(kScratchEmail));

  // Replacing the content keeps the bytes as given, CR LF included.
  (void)commit_file(clone, "seed.txt", "a\r\nb", "second");
  EXPECT_EQ(file_bytes(clone / "seed.txt"), "a\r\nb");
}

TEST_F(GitFixtures, CommitWithNothingToCommitStops) {
  const fs::path clone = clone_of_empty_remote();
  (void)commit_file(clone, "seed.txt", "seed\n", "seed commit");
  const auto message =
      stop_message([&] { (void)commit_file(clone, "seed.txt", "seed\n", "again"); });
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("git commit failed in " + dir_form(clone) + ": ")) << *message;
}

TEST_F(GitFixtures, CommitIntoAMissingDirectoryStopsBeforeGit) {
  const auto message =
      stop_message([&] { (void)commit_file(dir_.path() / "absent", "seed.txt", "seed\n", "m"); });
  ASSERT_TRUE(message.has_value());
  // A failed git command would begin with "git", so this prefix shows that writing the file comes
  // first and stops the check by itself.
  EXPECT_TRUE(message->starts_with("failed to write ")) << *message;
}

#if !defined(_WIN32)
TEST_F(GitFixtures, PathThatIsNotUnicodeStopsBeforeGitStarts) {
  // The wrapper's log doubles as a sign of life: the file appears once any git call reaches the
  // wrapper.
  const fs::path marker = dir_.path() / "git-was-started";
  use_wrapper({{"LOG", platform::path_to_utf8(marker)}});
  const fs::path odd = dir_.path() / "bad\xFF";
  // The directory really exists, so its name is the one thing that can be refused.
  fs::create_directories(odd);
  const auto message = stop_message([&] { (void)git_output(odd, {"status"}); });
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("path is not valid Unicode text: ")) << *message;
  // The message alone would not prove the order; the missing log shows that the path was refused
  // before a process started.
  EXPECT_FALSE(fs::exists(marker));
}
#endif  // !defined(_WIN32)

}  // namespace
}  // namespace qel::check
