// `qel watch` and the stop signals through the executable: a change of the
// tree, the interval and the backoff each start (or hold off) a cycle; SIGTERM
// or SIGINT during a slow fetch ends sync, watch and clone at once, with the
// tree on its branch.
#include <gtest/gtest.h>
#include <qel/settings_store.h>
#include <qel/timestamp.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "git_trees.h"
#include "platform/file.h"
#include "qel_process.h"

namespace qel::cli_test {
namespace {

using std::chrono::milliseconds;

// A generous bound for what must merely end, on a loaded machine.
constexpr milliseconds kSettles{20000};
// How soon a stop signal must end the command: well inside the remote's
// 60 s sleep, so that a command that waited for its fetch runs past it, and
// roomy enough for a loaded machine.
constexpr milliseconds kStopLimit{20000};

[[nodiscard]] std::string read_text(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

[[nodiscard]] int count_matching(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class WatchFixture {
 protected:
  // Starts qel with `args`, followed by the working clone unless `on_work` is false.
  void start(const std::vector<std::string>& args, bool on_work = true) {
    std::vector<std::string> full{"--home", platform::path_to_utf8(trees_.home())};
    full.insert(full.end(), args.begin(), args.end());
    if (on_work) full.push_back(platform::path_to_utf8(trees_.work()));
    qel_.emplace(full, out_file(), trees_.root() / "err.txt");
  }
  [[nodiscard]] std::filesystem::path out_file() const { return trees_.root() / "out.txt"; }
  [[nodiscard]] std::string out() const { return read_text(out_file()); }
  [[nodiscard]] std::string err() const { return read_text(trees_.root() / "err.txt"); }
  [[nodiscard]] bool has_lines(const std::string& pattern, int count) const {
    return count_matching(out(), pattern) >= count;
  }

  GitTrees trees_;
  std::optional<Background> qel_;
};

// What happens after the watch's first cycle has been logged.
enum class Trigger {
  FileChange,    // a file of the tree is written
  GitDirChange,  // only a file inside .git is written
  RemoteCommit,  // another clone pushes a commit; only the interval can see it
};

struct WatchCase {
  const char* name;
  // The record's retry time this many seconds ahead; 0: no failure recorded.
  int retry_in_secs;
  std::vector<std::string> args;
  Trigger trigger;
  const char* line;  // the pattern of the line the trigger must bring
  int within_ms;     // a line that must not come: how long it stays away
  bool expect_line;  // true: the line comes within kSettles
};

// A retry time that no test reaches: a year ahead.
constexpr int kFarAhead = 365 * 24 * 3600;

// clang-format off
const WatchCase kWatchCases[] = {
    {"change_syncs_after_debounce", 0, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::FileChange, "main: committed 1 file, pushed 1 commit in", 1200, true},
    {"git_dir_change_is_ignored", 0, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::GitDirChange, "main: ", 1200, false},
    {"interval_syncs_without_change", 0, {"watch", "--debounce", "3600", "--interval", "0.5"},
     Trigger::RemoteCommit, "main: pulled 1 commit in", 1500, true},
    {"change_honours_the_backoff", kFarAhead, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::FileChange,
     "main: not syncing now: next try after [0-9TZ:-]{20}; qel --home [^ ]+ sync --force [^ ]+ tries now\n",
     1200, true},
    {"change_syncs_when_the_backoff_ends", 2, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::FileChange, "main: committed 1 file, pushed 1 commit in", 4000, true},
};
// clang-format on

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class QelWatch : public WatchFixture, public ::testing::TestWithParam<WatchCase> {};

TEST_P(QelWatch, ReactsAsConfigured) {
  const WatchCase& c = GetParam();
  if (!git_available()) GTEST_SKIP() << "no git on PATH";
  if (c.retry_in_secs > 0) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    SyncSettings record;
    record.consecutive_failures = 1;
    record.last_failure_ts = format_timestamp(now);
    record.last_failure_reason = "timeout";
    record.next_retry_after_ts = format_timestamp(now + std::chrono::seconds(c.retry_in_secs));
    qel::testing::EnvGuard home("QEL_HOME", platform::path_to_utf8(trees_.home()));
    ASSERT_TRUE(save_sync_settings(record).has_value());
  }
  start(c.args);
  // The first cycle runs at the start.
  const std::string cycle_line = "\n[0-9TZ:-]{20} main: ";
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines(cycle_line, 1); })) << out() << err();
  const int before = count_matching(out(), c.line);

  const auto triggered = std::chrono::steady_clock::now();
  switch (c.trigger) {
    case Trigger::FileChange: trees_.write("new.txt", "new\n"); break;
    case Trigger::GitDirChange:
      ASSERT_TRUE(platform::replace_file(trees_.work() / ".git" / "scratch", "x").has_value());
      break;
    case Trigger::RemoteCommit: trees_.push_from_elsewhere("notes.txt", "second\n"); break;
  }
  // A line that must come may take as long as a loaded machine needs; the
  // intervals and debounces that no case waits for are an hour.
  const milliseconds wait = c.expect_line ? kSettles : milliseconds(c.within_ms);
  const bool came = eventually(wait, [&] { return count_matching(out(), c.line) > before; });
  const auto took = std::chrono::steady_clock::now() - triggered;
  if (c.expect_line) {
    EXPECT_TRUE(came) << "no /" << c.line << "/ within " << wait.count() << " ms:\n" << out();
  } else {
    EXPECT_FALSE(came) << "a cycle after " << std::chrono::duration_cast<milliseconds>(took).count()
                       << " ms:\n"
                       << out();
  }

  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
  EXPECT_TRUE(out().ends_with(" main: stopped\n")) << out();
}

[[nodiscard]] std::string watch_case_name(const ::testing::TestParamInfo<WatchCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, QelWatch, ::testing::ValuesIn(kWatchCases), watch_case_name);

struct StopCase {
  const char* name;
  const char* command;  // sync and watch run on the working clone; clone makes a new one
  int signal_number;
};

const StopCase kStopCases[] = {
    {"sync_sigterm", "sync", SIGTERM},   {"sync_sigint", "sync", SIGINT},
    {"watch_sigterm", "watch", SIGTERM}, {"watch_sigint", "watch", SIGINT},
    {"clone_sigterm", "clone", SIGTERM},
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class QelStop : public WatchFixture, public ::testing::TestWithParam<StopCase> {};

TEST_P(QelStop, SignalDuringSlowFetchEndsAtOnce) {
  const StopCase& c = GetParam();
  if (!git_available()) GTEST_SKIP() << "no git on PATH";
  // The remote side of every fetch leaves a mark and then takes its time.
  const auto mark = trees_.root() / "fetching";
  const std::string slow =
      "touch '" + platform::path_to_utf8(mark) + "'; sleep 60; git-upload-pack";
  const bool clone = std::string_view(c.command) == "clone";
  if (clone) {
    // Every later "origin" of this test's git: the one the clone makes too.
    trees_.git(trees_.root(), {"config", "--global", "remote.origin.uploadpack", slow});
    start({"clone", platform::path_to_utf8(trees_.remote()),
           platform::path_to_utf8(trees_.root() / "fresh")},
          false);
  } else {
    trees_.git(trees_.work(), {"config", "remote.origin.uploadpack", slow});
    trees_.write("new.txt", "new\n");
    start({c.command});
  }
  ASSERT_TRUE(eventually(kSettles, [&] { return std::filesystem::exists(mark); })) << err();

  const auto signalled = std::chrono::steady_clock::now();
  qel_->signal(c.signal_number);
  const auto code = qel_->wait_for(kStopLimit);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(code.has_value()) << "still running " << kStopLimit.count() << " ms after the signal";
  EXPECT_EQ(*code, 0) << err();
  EXPECT_LT(took, kStopLimit);
  if (clone) return;

  // The tree is on its branch, with no rebase left behind.
  EXPECT_EQ(trees_.git(trees_.work(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_FALSE(std::filesystem::exists(trees_.work() / ".git" / "rebase-merge"));
  EXPECT_FALSE(std::filesystem::exists(trees_.work() / ".git" / "rebase-apply"));
  EXPECT_TRUE(std::filesystem::exists(trees_.work() / "new.txt"));
}

[[nodiscard]] std::string stop_case_name(const ::testing::TestParamInfo<StopCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, QelStop, ::testing::ValuesIn(kStopCases), stop_case_name);

}  // namespace
}  // namespace qel::cli_test
