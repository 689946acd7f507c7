// `qel watch` and the stop signals through the executable: a change of the
// tree, the interval and the backoff each start (or hold off) a cycle; SIGTERM
// or SIGINT during a slow fetch ends sync, watch and clone at once, with the
// tree on its branch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel/folder_record.h>
#include <qel/settings_store.h>
#include <qel/timestamp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "git_trees.h"
#include "platform/file.h"
#include "qel_process.h"
#include "support/scratch_env.h"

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
  RemoteCommit,  // another clone pushes a commit: the interval or a look at the remote sees it
  LitterChange,  // only editors' swap and lock files are written
  BranchSwitch,  // HEAD moves to another branch, which gets a change of its own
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
    {"interval_syncs_without_change", 0,
     {"watch", "--debounce", "3600", "--interval", "0.5", "--no-watch-remote"},
     Trigger::RemoteCommit, "main: pulled 1 commit in", 1500, true},
    {"change_honours_the_backoff", kFarAhead, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::FileChange,
     "main: not syncing now: next try after [0-9TZ:-]{20}; qel --home [^ ]+ sync --force [^ ]+ tries now\n",
     1200, true},
    {"change_syncs_when_the_backoff_ends", 2, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::FileChange, "main: committed 1 file, pushed 1 commit in", 4000, true},
    {"litter_is_ignored", 0, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::LitterChange, "main: ", 1200, false},
    {"remote_commit_seen_by_a_look", 0,
     {"watch", "--poll", "0.3", "--interval", "3600", "--no-watch-remote"},
     Trigger::RemoteCommit, "main: pulled 1 commit in", 0, true},
    {"no_look_without_poll", 0, {"watch", "--poll", "0", "--interval", "3600", "--no-watch-remote"},
     Trigger::RemoteCommit, "main: ", 1500, false},
    {"remote_commit_seen_by_the_ref_watch", 0, {"watch", "--poll", "0", "--interval", "3600"},
     Trigger::RemoteCommit, "main: pulled 1 commit in", 0, true},
    {"branch_switch_is_refused", 0, {"watch", "--debounce", "0.2", "--interval", "3600"},
     Trigger::BranchSwitch, "main: refused: .*other", 0, true},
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
    ASSERT_TRUE(save_folder_record(trees_.work(), record).has_value());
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
    case Trigger::LitterChange:
      // In place, as editors write them: a replace would add a file of another name.
      for (const char* name : {".notes.txt.swp", "notes.txt~", "#notes.txt#"}) {
        std::ofstream(trees_.work() / name) << "litter\n";
      }
      break;
    case Trigger::BranchSwitch:
      trees_.git(trees_.work(), {"checkout", "-q", "-b", "other"});
      trees_.write("other.txt", "other\n");
      break;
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
  // The watch never pushes another branch than its own.
  EXPECT_EQ(trees_.git(trees_.remote(), {"branch", "--list", "other"}), "");
}

[[nodiscard]] std::string watch_case_name(const ::testing::TestParamInfo<WatchCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, QelWatch, ::testing::ValuesIn(kWatchCases), watch_case_name);

struct StopCase {
  const char* name;
  // sync and watch run on the working clone; clone makes a new one
  std::vector<std::string> command;
  // Sent one after the other: two different signals, which never merge.
  std::vector<int> signals;
  // 128 + the signal's number, as shells report it: the first one's, or that
  // of a second one that came before qel was done, which ends it at once; a
  // watch that stops on a signal has done its job and exits 0.
  std::vector<int> exit_codes;
};

const StopCase kStopCases[] = {
    {"sync_sigterm", {"sync"}, {SIGTERM}, {143}},
    {"sync_sigint", {"sync"}, {SIGINT}, {130}},
    {"sync_sighup", {"sync"}, {SIGHUP}, {129}},
    {"sync_sigquit", {"sync"}, {SIGQUIT}, {131}},
    {"sync_second_signal", {"sync"}, {SIGTERM, SIGINT}, {143, 130}},
    {"pull_sigterm", {"pull"}, {SIGTERM}, {143}},
    {"pull_sighup", {"pull"}, {SIGHUP}, {129}},
    {"watch_sigterm_no_grace", {"watch", "--stop-timeout", "0"}, {SIGTERM}, {0}},
    {"watch_sigint_no_grace", {"watch", "--stop-timeout", "0"}, {SIGINT}, {0}},
    {"watch_sighup_no_grace", {"watch", "--stop-timeout", "0"}, {SIGHUP}, {0}},
    {"watch_grace_runs_out", {"watch", "--stop-timeout", "0.5"}, {SIGTERM}, {0}},
    {"watch_second_signal", {"watch", "--stop-timeout", "3600"}, {SIGTERM, SIGINT}, {0}},
    {"clone_sigterm", {"clone"}, {SIGTERM}, {143}},
    {"clone_sigint", {"clone"}, {SIGINT}, {130}},
};

/// True while process `pid` runs: there and not a zombie that nobody reaped.
[[nodiscard]] bool process_runs(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.rfind(") ");
  return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z';
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class QelStop : public WatchFixture, public ::testing::TestWithParam<StopCase> {};

TEST_P(QelStop, SignalDuringSlowFetchEndsAtOnce) {
  const StopCase& c = GetParam();
  if (!git_available()) GTEST_SKIP() << "no git on PATH";
  // The remote side of every fetch writes its process id and then takes its
  // time.
  const auto mark = trees_.root() / "fetching";
  const std::string slow =
      "echo $$ >'" + platform::path_to_utf8(mark) + "'; sleep 60; git-upload-pack";
  const bool clone = c.command.front() == "clone";
  if (clone) {
    // git's clone names its own upload-pack; the remote side's hook that
    // packs the objects is the user's to set ("exec" runs the pack-objects
    // that git appends).
    trees_.git(trees_.root(), {"config", "--global", "uploadpack.packObjectsHook",
                               "echo $$ >'" + platform::path_to_utf8(mark) + "'; sleep 60; exec"});
    start({"clone", platform::path_to_utf8(trees_.remote()),
           platform::path_to_utf8(trees_.root() / "fresh")},
          false);
  } else {
    trees_.git(trees_.work(), {"config", "remote.origin.uploadpack", slow});
    trees_.write("new.txt", "new\n");
    start(c.command);
  }
  std::string remote_side;
  ASSERT_TRUE(eventually(kSettles, [&] {
    std::ifstream(mark) >> remote_side;
    return !remote_side.empty();
  })) << err();

  const auto signalled = std::chrono::steady_clock::now();
  for (const int number : c.signals) qel_->signal(number);
  const auto code = qel_->wait_for(kStopLimit);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(code.has_value()) << "still running " << kStopLimit.count() << " ms after the signal";
  EXPECT_THAT(c.exit_codes, ::testing::Contains(*code)) << err();
  EXPECT_LT(took, kStopLimit);
  // Nothing that qel started outlives it. Killed, it may still wait for a CPU
  // on a loaded machine; left running, it sleeps on for a minute.
  EXPECT_TRUE(eventually(kSettles, [&] { return !process_runs(remote_side); }))
      << "the remote side's process " << remote_side << " still runs after qel ended";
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

class QelWatchEnd : public WatchFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!git_available()) GTEST_SKIP() << "no git on PATH";
  }
  // Starts a watch whose intervals no test waits for and waits for its first cycle.
  void start_watch(const std::string& debounce = "3600", std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"watch", "--debounce", debounce, "--interval",
                                  "3600",  "--poll",     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
    ASSERT_TRUE(eventually(kSettles, [&] { return has_lines("\n[0-9TZ:-]{20} main: ", 1); }))
        << out() << err();
  }
  [[nodiscard]] std::string remote_file(const std::string& name) const {
    auto listed = trees_.git(trees_.remote(), {"ls-tree", "--name-only", "main", name});
    return listed;
  }
};

struct PairCase {
  const char* name;
  std::vector<std::string> b_args;  // how B learns of A's push
  bool file_url;                    // B's origin as a file:// URL, not a path
  const char* b_watching;           // how B's first line says it looks at the remote
};

// clang-format off
const PairCase kPairCases[] = {
    {"poll_on", {"--poll", "0.3", "--interval", "3600", "--no-watch-remote"}, false, "poll 0.3 s"},
    {"interval", {"--poll", "0", "--interval", "0.5", "--no-watch-remote"}, false, "poll off"},
    // Neither a look nor the interval: the remote's ref files tell B.
    {"refs_watched", {"--poll", "0", "--interval", "3600"}, false, "the remote's refs watched"},
    {"refs_watched_file_url", {"--poll", "0", "--interval", "3600"}, true,
     "the remote's refs watched"},
};
// clang-format on

// `path` as a file:// URL git takes ("file:///C:/dir" on Windows).
[[nodiscard]] std::string file_url(const std::filesystem::path& path) {
  std::string generic = platform::path_to_utf8(path);
  std::ranges::replace(generic, '\\', '/');
  if (!generic.starts_with("/")) generic.insert(0, "/");
  return "file://" + generic;
}

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class QelWatchPair : public ::testing::TestWithParam<PairCase> {};

// Two watchers on clones of one remote, each with its own data directory.
TEST_P(QelWatchPair, AnEditOnAAppearsOnB) {
  if (!git_available()) GTEST_SKIP() << "no git on PATH";
  const GitTrees trees;
  const auto b_tree = trees.root() / "b";
  trees.git(trees.root(), {"clone", "-q", platform::path_to_utf8(trees.remote()),
                           platform::path_to_utf8(b_tree)});
  if (GetParam().file_url) {
    trees.git(b_tree, {"remote", "set-url", "origin", file_url(trees.remote())});
  }
  const auto watch = [&](const std::string& tree, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--home", platform::path_to_utf8(trees.root() / (tree + "-home")),
                                  "watch", "--debounce", "0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(platform::path_to_utf8(tree == "a" ? trees.work() : b_tree));
    return std::make_unique<Background>(args, trees.root() / (tree + "-out.txt"),
                                        trees.root() / (tree + "-err.txt"));
  };
  auto a = watch("a", {"--poll", "0", "--interval", "3600"});
  auto b = watch("b", GetParam().b_args);
  const auto started = [&](const std::string& tree) {
    return count_matching(read_text(trees.root() / (tree + "-out.txt")),
                          "\n[0-9TZ:-]{20} main: ") >= 1;
  };
  ASSERT_TRUE(eventually(kSettles, [&] { return started("a") && started("b"); }));
  EXPECT_NE(read_text(trees.root() / "b-out.txt").find(GetParam().b_watching), std::string::npos)
      << read_text(trees.root() / "b-out.txt");
  trees.write("from-a.txt", "edited on A\n");
  EXPECT_TRUE(eventually(kSettles, [&] {
    return read_text(b_tree / "from-a.txt") == "edited on A\n";
  })) << read_text(trees.root() / "b-out.txt");
  for (auto* watcher : {a.get(), b.get()}) {
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait_for(kSettles), 0);
  }
}

[[nodiscard]] std::string pair_case_name(const ::testing::TestParamInfo<PairCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, QelWatchPair, ::testing::ValuesIn(kPairCases), pair_case_name);

TEST_F(QelWatchEnd, PendingChangeAtStopReachesTheRemote) {
  start_watch();
  // The quiet spell of an hour never ends: only the stop's last sync takes it.
  trees_.write("last.txt", "last\n");
  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
  EXPECT_EQ(remote_file("last.txt"), "last.txt") << out();
  EXPECT_TRUE(has_lines("main: stopping after one last sync\n", 1)) << out();
  EXPECT_TRUE(out().ends_with(" main: stopped\n")) << out();
}

TEST_F(QelWatchEnd, NothingPendingStopsWithoutACycle) {
  start_watch();
  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
  EXPECT_EQ(count_matching(out(), "\n[0-9TZ:-]{20} main: (up to date|committed)"), 1) << out();
}

TEST_F(QelWatchEnd, FolderDeletedEndsWithRefused) {
  start_watch("0.1");
  qel::testing::make_removable(trees_.work());
  std::filesystem::remove_all(trees_.work());
  EXPECT_EQ(qel_->wait_for(kSettles), 3) << out() << err();
  EXPECT_NE(err().find("qel: stopped watching "), std::string::npos) << err();
}

TEST_F(QelWatchEnd, FolderMovedEndsWithRefused) {
  start_watch("0.1");
  std::filesystem::rename(trees_.work(), trees_.root() / "moved");
  EXPECT_EQ(qel_->wait_for(kSettles), 3) << out() << err();
  EXPECT_NE(err().find("the folder is gone"), std::string::npos) << err();
}

TEST_F(QelWatchEnd, OutageEndsInASyncSoonAfterTheRemoteReturns) {
  // Every request to the remote fails until the setting goes.
  trees_.git(trees_.work(), {"config", "remote.origin.uploadpack", "false"});
  trees_.git(trees_.work(), {"config", "remote.origin.receivepack", "false"});
  start_watch("0.1", {"--outage-look", "0.3"});
  trees_.write("offline.txt", "offline\n");
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines("main: .*failed", 1); })) << out();
  trees_.git(trees_.work(), {"config", "--unset", "remote.origin.uploadpack"});
  trees_.git(trees_.work(), {"config", "--unset", "remote.origin.receivepack"});
  // The backoff after the failure lasts far longer than this test waits.
  EXPECT_TRUE(eventually(kSettles, [&] { return remote_file("offline.txt") == "offline.txt"; }))
      << out();
  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
}

// Out of watches (the system's limit stood in for by the watch's own), the
// folders beyond it are synced at the interval; the limit is said once, with
// how to raise it.
TEST_F(QelWatchEnd, OutOfWatchesKeepsSyncingAtTheInterval) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no limit of watches";
#endif
  std::filesystem::create_directories(trees_.work() / "deep");
  trees_.write("deep/first.txt", "first\n");
  trees_.git(trees_.work(), {"add", "-A"});
  trees_.git(trees_.work(), {"commit", "-q", "-m", "deep"});
  start({"watch", "--debounce", "3600", "--interval", "0.5", "--poll", "0", "--max-watches", "1"});
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines("\n[0-9TZ:-]{20} main: ", 1); }))
      << out() << err();
  trees_.write("deep/later.txt", "later\n");
  EXPECT_TRUE(
      eventually(kSettles, [&] { return remote_file("deep/later.txt") == "deep/later.txt"; }))
      << out() << err();
  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
  EXPECT_EQ(count_matching(err(), "limit of inotify watches is reached"), 1) << err();
  EXPECT_EQ(count_matching(err(), "sysctl fs\\.inotify\\.max_user_watches="), 1) << err();
}

// The text as a std::regex matching it literally.
[[nodiscard]] std::string literally(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// `qel watch` without DIR: every listed folder in one process. f1 to f3 are
// fine, f4's remote refuses every request, f5 is missing at the start and
// comes back.
class QelWatchList : public WatchFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!git_available()) GTEST_SKIP() << "no git on PATH";
    for (int i = 1; i <= 5; ++i) {
      trees_.git(trees_.root(), {"clone", "-q", platform::path_to_utf8(trees_.remote()), name(i)});
      const auto added = run_qel({"--home", platform::path_to_utf8(trees_.home()), "add",
                                  platform::path_to_utf8(folder(i))});
      ASSERT_EQ(added.code, 0) << added.err;
    }
    trees_.git(folder(4), {"config", "remote.origin.uploadpack", "false"});
    trees_.git(folder(4), {"config", "remote.origin.receivepack", "false"});
    std::filesystem::rename(folder(5), trees_.root() / "away");
  }
  [[nodiscard]] static std::string name(int i) { return "f" + std::to_string(i); }
  [[nodiscard]] std::filesystem::path folder(int i) const { return trees_.root() / name(i); }
  // The start of folder i's log lines after the time.
  [[nodiscard]] std::string line(int i) const {
    return " " + literally(platform::path_to_utf8(folder(i))) + ": ";
  }
  void write(int i, const std::string& file) const {
    ASSERT_TRUE(platform::replace_file(folder(i) / file, file + "\n").has_value());
  }
  [[nodiscard]] std::string remote_files() const {
    return trees_.git(trees_.remote(), {"ls-tree", "--name-only", "main"});
  }
};

TEST_F(QelWatchList, EachFolderSyncsOnItsOwnAndAFailingOrMissingOneHoldsNoneBack) {
  // Quiet spells, looks and rechecks short; the interval never comes.
  start({"watch", "--debounce", "0.2", "--interval", "3600", "--poll", "0", "--outage-look", "0.3"},
        false);
  ASSERT_TRUE(eventually(kSettles,
                         [&] {
                           return has_lines(line(4) + "main: .*failed", 1) &&
                                  has_lines(line(5) + "missing", 1) &&
                                  has_lines(line(3) + "main: ", 2);
                         }))
      << out() << err();
  // The failing folder's edit comes first; the backoff holds it and no other.
  for (const int i : {4, 1, 2, 3}) write(i, name(i) + ".txt");
  for (const int i : {1, 2, 3}) {
    EXPECT_TRUE(
        eventually(kSettles, [&] { return has_lines(line(i) + "main: committed 1 file", 1); }))
        << name(i) << ":\n"
        << out();
  }
  EXPECT_EQ(remote_files(), "f1.txt\nf2.txt\nf3.txt\nnotes.txt") << out();
  EXPECT_TRUE(has_lines(line(4) + "main: not syncing now: next try after", 1)) << out();
  {
    const qel::testing::EnvGuard home("QEL_HOME", platform::path_to_utf8(trees_.home()));
    EXPECT_GE(load_folder_record(folder(4)).consecutive_failures, 1U);
    for (const int i : {1, 2, 3}) {
      EXPECT_EQ(load_folder_record(folder(i)).consecutive_failures, 0U) << name(i);
    }
  }

  // The missing folder is watched again once it is back, and its edit synced.
  std::filesystem::rename(trees_.root() / "away", folder(5));
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines(line(5) + "main: watching", 1); }))
      << out();
  write(5, "f5.txt");
  EXPECT_TRUE(eventually(kSettles, [&] {
    return has_lines(line(5) + "main: committed 1 file", 1);
  })) << out();

  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
  EXPECT_TRUE(out().ends_with(" stopped\n")) << out();
}

TEST_F(QelWatchList, AFolderAddedOrRemovedWhileItRunsIsPickedUp) {
  const std::string home = platform::path_to_utf8(trees_.home());
  for (const int i : {2, 3, 4}) {
    ASSERT_EQ(run_qel({"--home", home, "remove", platform::path_to_utf8(folder(i))}).code, 0);
  }
  start({"watch", "--debounce", "0.2", "--interval", "3600", "--poll", "0", "--outage-look", "0.3"},
        false);
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines(line(1) + "main: ", 2); })) << out();
  ASSERT_EQ(run_qel({"--home", home, "add", platform::path_to_utf8(folder(2))}).code, 0);
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines(line(2) + "main: watching", 1); }))
      << out();
  ASSERT_EQ(run_qel({"--home", home, "remove", platform::path_to_utf8(folder(1))}).code, 0);
  ASSERT_TRUE(eventually(kSettles, [&] { return has_lines(line(1) + "no longer listed", 1); }))
      << out();
  write(1, "f1.txt");
  write(2, "f2.txt");
  EXPECT_TRUE(eventually(kSettles, [&] {
    return has_lines(line(2) + "main: committed 1 file", 1);
  })) << out();
  qel_->signal(SIGTERM);
  EXPECT_EQ(qel_->wait_for(kSettles), 0) << err();
  // The removed folder's edit stayed where it was.
  EXPECT_EQ(remote_files(), "f2.txt\nnotes.txt") << out();
}

}  // namespace
}  // namespace qel::cli_test
