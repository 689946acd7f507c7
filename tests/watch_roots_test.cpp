// One watcher over several trees: each change is told to the tree it
// happened in, a tree no longer watched ends no wait, and a tree whose top
// directory goes away counts as changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/watch.h"
#include "support/scratch_env.h"

namespace {

using qel::platform::Wake;
using qel::platform::Watcher;
using std::chrono::milliseconds;

// Long enough for any machine; a wait that must time out uses no time at all.
constexpr milliseconds kLong{20000};

// Waits until the changes reach `expected` or kLong passes; returns what was
// taken, sorted.
[[nodiscard]] std::vector<Watcher::Root> changes(Watcher& watcher,
                                                 const std::vector<Watcher::Root>& expected) {
  std::vector<Watcher::Root> taken;
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < until) {
    auto wake = watcher.wait(milliseconds(100));
    if (!wake) break;
    for (const auto root : watcher.take_changed()) {
      if (std::ranges::find(taken, root) == taken.end()) taken.push_back(root);
    }
    std::ranges::sort(taken);
    if (taken == expected) break;
  }
  return taken;
}

// Whatever is still pending, without waiting.
[[nodiscard]] std::vector<Watcher::Root> pending(Watcher& watcher) {
  for (;;) {
    auto wake = watcher.wait(milliseconds(0));
    if (!wake || *wake == Wake::TimedOut) break;
  }
  auto taken = watcher.take_changed();
  std::ranges::sort(taken);
  return taken;
}

TEST(WatcherRoots, ChangesAreToldApartByTree) {
  const qel::testing::ScratchDir scratch;
  for (const char* name : {"a", "b", "c"})
    std::filesystem::create_directories(scratch.path() / name);
  auto watcher = Watcher::open({});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  std::vector<Watcher::Root> roots;
  for (const char* name : {"a", "b", "c"}) {
    auto root = watcher->add_root(scratch.path() / name);
    ASSERT_TRUE(root.has_value()) << root.error().message();
    roots.push_back(*root);
  }
  EXPECT_EQ(pending(*watcher), std::vector<Watcher::Root>{});

  // At the top of the tree: wine tells no change deeper down.
  std::ofstream(scratch.path() / "b" / "note.txt") << "b\n";
  EXPECT_EQ(changes(*watcher, {roots[1]}), std::vector<Watcher::Root>{roots[1]});
  std::ofstream(scratch.path() / "a" / "note.txt") << "a\n";
  std::ofstream(scratch.path() / "c" / "note.txt") << "c\n";
  const std::vector<Watcher::Root> a_and_c{roots[0], roots[2]};
  EXPECT_EQ(changes(*watcher, a_and_c), a_and_c);

  // A tree no longer watched: its changes end no wait and are taken by none.
  watcher->remove_root(roots[0]);
  std::ofstream(scratch.path() / "a" / "later.txt") << "a\n";
  std::ofstream(scratch.path() / "c" / "later.txt") << "c\n";
  EXPECT_EQ(changes(*watcher, {roots[2]}), std::vector<Watcher::Root>{roots[2]});
  EXPECT_EQ(pending(*watcher), std::vector<Watcher::Root>{});

  // The same folder watched anew gets a root of its own.
  auto again = watcher->add_root(scratch.path() / "a");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(*again, roots[0]);
  std::ofstream(scratch.path() / "a" / "again.txt") << "a\n";
  EXPECT_EQ(changes(*watcher, {*again}), std::vector<Watcher::Root>{*again});
}

TEST(WatcherRoots, ATreeThatGoesAwayCountsAsChanged) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows tells no change of a watched folder's own name; the watch's recheck "
                  "finds it gone";
#endif
  const qel::testing::ScratchDir scratch;
  for (const char* name : {"kept", "gone"}) {
    std::filesystem::create_directories(scratch.path() / name);
  }
  auto watcher = Watcher::open({});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  auto kept = watcher->add_root(scratch.path() / "kept");
  auto gone = watcher->add_root(scratch.path() / "gone");
  ASSERT_TRUE(kept.has_value() && gone.has_value());
  std::filesystem::rename(scratch.path() / "gone", scratch.path() / "moved");
  EXPECT_EQ(changes(*watcher, {*gone}), std::vector<Watcher::Root>{*gone});
  watcher->remove_root(*gone);
  std::ofstream(scratch.path() / "kept" / "note.txt") << "kept\n";
  EXPECT_EQ(changes(*watcher, {*kept}), std::vector<Watcher::Root>{*kept});
}

// A repository's top, watched for its own files (packed-refs) while its
// busy folders (objects) stay unwatched.
TEST(WatcherRoots, ATopRootTellsItsOwnEntriesOnly) {
  const qel::testing::ScratchDir scratch;
  const auto top = scratch.path() / "repo";
  std::filesystem::create_directories(top / "objects" / "ab");
  auto watcher = Watcher::open({});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  auto root = watcher->add_root(top, qel::platform::Depth::Top);
  ASSERT_TRUE(root.has_value()) << root.error().message();
#if !defined(_WIN32)
  // Neither the folders there nor one made later. (Windows tells a
  // folder's own time, which its entries change.)
  std::ofstream(top / "objects" / "ab" / "deep") << "x\n";
  std::filesystem::create_directories(top / "objects" / "cd");
  EXPECT_EQ(pending(*watcher), std::vector<Watcher::Root>{});
  std::filesystem::create_directories(top / "logs");
  EXPECT_EQ(changes(*watcher, {*root}), std::vector<Watcher::Root>{*root});
  std::ofstream(top / "logs" / "deep") << "x\n";
  EXPECT_EQ(pending(*watcher), std::vector<Watcher::Root>{});
#endif
  std::ofstream(top / "packed-refs") << "x\n";
  EXPECT_EQ(changes(*watcher, {*root}), std::vector<Watcher::Root>{*root});
}

TEST(WatcherRoots, AMissingTreeIsRefusedAndTheOthersKept) {
  const qel::testing::ScratchDir scratch;
  std::filesystem::create_directories(scratch.path() / "there");
  auto watcher = Watcher::open(scratch.path() / "there");
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  EXPECT_FALSE(watcher->add_root(scratch.path() / "not-there").has_value());
  std::ofstream(scratch.path() / "there" / "note.txt") << "there\n";
  EXPECT_EQ(changes(*watcher, {0}), std::vector<Watcher::Root>{0});
}

}  // namespace
