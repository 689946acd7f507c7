// The Linux watcher on a scratch tree: a queue overflow rescans and watches
// the folders made meanwhile, the limit of watches leaves the folders beyond
// it unwatched and the rest working, ignored names end no wait, and a stop
// grace reports the first stop request once and the second as final.
#include "platform/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/scratch_env.h"

namespace {

using qel::platform::Wake;
using qel::platform::Watcher;
using qel::platform::WatchOptions;
using std::chrono::milliseconds;

// Long enough for any machine; a wait that must time out uses no time at all.
constexpr milliseconds kLong{20000};

// Takes every pending event; true when one of them was a change.
[[nodiscard]] bool drain(Watcher& watcher) {
  bool changed = false;
  for (;;) {
    auto wake = watcher.wait(milliseconds(0));
    if (!wake || *wake == Wake::TimedOut) return changed;
    changed = changed || *wake == Wake::Changed;
  }
}

[[nodiscard]] int max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int count = 0;
  in >> count;
  return count;
}

TEST(WatcherOverflow, RescansAndWatchesFoldersMadeMeanwhile) {
  const qel::testing::ScratchDir scratch;
  auto watcher = Watcher::open(scratch.path());
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  const int queue = max_queued_events();
  if (queue <= 0 || queue > 1 << 20) GTEST_SKIP() << "no readable inotify queue size";

  // Writes to two files in turn, which the kernel cannot merge, fill the
  // queue; the folder made after them is lost with its event.
  const int a = ::open((scratch.path() / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((scratch.path() / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i <= queue; ++i) {
    ASSERT_EQ(::write(i % 2 == 0 ? a : b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  std::filesystem::create_directory(scratch.path() / "late");
  EXPECT_TRUE(drain(*watcher));

  std::ofstream(scratch.path() / "late" / "note.txt") << "late\n";
  auto wake = watcher->wait(kLong);
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(*wake, Wake::Changed) << "the folder made during the overflow is not watched";
}

// The system's limit is the user's, shared with every other program: a
// limit of the watcher's own stands in for it.
TEST(WatcherLimit, FoldersBeyondTheLimitGoUnwatchedAndTheRestWorks) {
  const qel::testing::ScratchDir scratch;
  std::filesystem::create_directories(scratch.path() / "deep");
  WatchOptions options;
  options.max_watches = 1;
  auto watcher = Watcher::open(scratch.path(), options);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  EXPECT_TRUE(watcher->watches_limited());
  std::ofstream(scratch.path() / "deep" / "note.txt") << "deep\n";
  EXPECT_FALSE(drain(*watcher));
  std::ofstream(scratch.path() / "note.txt") << "top\n";
  EXPECT_TRUE(drain(*watcher));
  // A folder made later is beyond the limit too, and says so without failing.
  std::filesystem::create_directories(scratch.path() / "later");
  EXPECT_TRUE(drain(*watcher));
  std::ofstream(scratch.path() / "later" / "note.txt") << "later\n";
  EXPECT_FALSE(drain(*watcher));
}

TEST(WatcherIgnore, IgnoredNamesEndNoWait) {
  const qel::testing::ScratchDir scratch;
  WatchOptions options;
  options.ignore = [](std::string_view name) { return name.ends_with(".swp"); };
  auto watcher = Watcher::open(scratch.path(), options);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  std::ofstream(scratch.path() / ".note.swp") << "swap\n";
  EXPECT_FALSE(drain(*watcher));
  std::ofstream(scratch.path() / "note.txt") << "note\n";
  EXPECT_TRUE(drain(*watcher));
}

TEST(WatcherStop, GraceReportsTheFirstStopOnceAndTheSecondAsFinal) {
  WatchOptions options;
  options.stop_grace = std::chrono::hours(1);
  auto watcher = Watcher::open({}, options);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(watcher->wait(kLong), Wake::Stopping);
  EXPECT_TRUE(watcher->stop_requested());
  EXPECT_EQ(watcher->wait(milliseconds(0)), Wake::TimedOut);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(watcher->wait(kLong), Wake::Stopped);
  EXPECT_EQ(watcher->wait(kLong), Wake::Stopped);
}

TEST(WatcherStop, GraceSpentMakesTheStopFinal) {
  WatchOptions options;
  options.stop_grace = milliseconds(1);
  auto watcher = Watcher::open({}, options);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(watcher->wait(kLong), Wake::Stopping);
  EXPECT_EQ(watcher->wait(kLong), Wake::Stopped);
}

TEST(WatcherStop, WithoutGraceTheFirstStopIsFinal) {
  auto watcher = Watcher::open({});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(watcher->wait(kLong), Wake::Stopped);
}

}  // namespace
