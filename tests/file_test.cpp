#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif  // !defined(_WIN32)

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/file.h"
#include "support/scratch_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::platform::FileLock;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened yields "", the
// same as an empty one.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts direct children only, and throws if `dir` cannot be opened.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class File : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  qel::testing::ScratchDir scratch_;
};

TEST_F(File, ReadsBytesExactly) {
  const fs::path path = scratch_.path() / "f";
  std::string bytes("a\0b\xFF\r\n", 6);
  bytes.append(100000, 'x');
  ASSERT_TRUE(qel::platform::replace_file(path, bytes));
  EXPECT_EQ(qel::platform::read_file(path), bytes);
  EXPECT_EQ(qel::platform::read_file(scratch_.path() / "missing").error(),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(qel::platform::read_file(scratch_.path()));
}

TEST_F(File, ReplaceSwapsContentAndCleansUp) {
  const fs::path path = scratch_.path() / "f";
  // 21 bytes, then 6: writing over the old content without truncating it would leave a tail.
  ASSERT_TRUE(qel::platform::replace_file(path, "first, longer content"));
  ASSERT_TRUE(qel::platform::replace_file(path, "second"));
  EXPECT_EQ(read_all(path), "second");
  EXPECT_EQ(entries(scratch_.path()), 1u);
}

TEST_F(File, FailedReplaceRemovesItsTemporaryFile) {
  const fs::path target = scratch_.path() / "d";
  fs::create_directory(target);
  fs::create_directory(target / "inside");  // rename cannot replace a directory
  EXPECT_FALSE(qel::platform::replace_file(target, "x"));
  // The one entry is "d" itself; "inside" lies a level deeper and is not counted.
  EXPECT_EQ(entries(scratch_.path()), 1u);
  EXPECT_FALSE(qel::platform::replace_file(scratch_.path() / "no" / "dir" / "f", "x"));
}

#if !defined(_WIN32)  // POSIX permissions and byte paths
TEST_F(File, ReadOnlyTargetIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  const fs::path path = scratch_.path() / "f";
  ASSERT_TRUE(qel::platform::replace_file(path, "kept"));
  // The directory stays writable, so a bare rename over the file would succeed: the refusal has to
  // come from the target's own mode.
  fs::permissions(path, fs::perms::owner_read);
  const auto result = qel::platform::replace_file(path, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::permission_denied);
  EXPECT_EQ(read_all(path), "kept");
  EXPECT_EQ(entries(scratch_.path()), 1u);
}
#endif  // !defined(_WIN32)

TEST_F(File, RelativeTargetLandsInTheCurrentDirectory) {
  const auto old_cwd = fs::current_path();
  fs::current_path(scratch_.path());
  const auto result = qel::platform::replace_file("rel", "x");
  // The current directory belongs to the whole process, so it is restored before the assertion,
  // which may return early.
  fs::current_path(old_cwd);
  ASSERT_TRUE(result);
  EXPECT_EQ(read_all(scratch_.path() / "rel"), "x");
}

#if !defined(_WIN32)  // POSIX permissions and byte paths
TEST_F(File, PathsConvertFromAndToUtf8) {
  EXPECT_EQ(qel::platform::path_from_utf8("d/caf\xC3\xA9"), fs::path("d/caf\xC3\xA9"));
  EXPECT_EQ(qel::platform::path_to_utf8(fs::path("d/caf\xC3\xA9")), "d/caf\xC3\xA9");
  EXPECT_EQ(qel::platform::path_to_utf8(fs::path("a\xFF")), "a\xEF\xBF\xBD");
}

TEST_F(File, OnlyAPathOfExactUtf8TextPassesAsText) {
  EXPECT_TRUE(qel::platform::path_is_exact_text(fs::path("d/caf\xC3\xA9")));
  EXPECT_TRUE(qel::platform::path_is_exact_text(fs::path("")));
  EXPECT_FALSE(qel::platform::path_is_exact_text(fs::path("d/caf\xE9")));
  EXPECT_FALSE(qel::platform::path_is_exact_text(fs::path("\xED\xA0\x80")));  // a surrogate
  // NUL is valid UTF-8, yet the path must be refused; the length 3 keeps it in the string.
  EXPECT_FALSE(qel::platform::path_is_exact_text(fs::path(std::string("a\0b", 3))));
}
#endif  // !defined(_WIN32)

TEST_F(File, ReadStopsOneByteBeyondItsBound) {
  const fs::path path = scratch_.path() / "f";
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{40000}}) {
    const std::string bytes(size, 'x');
    ASSERT_TRUE(qel::platform::replace_file(path, bytes));
    EXPECT_EQ(qel::platform::read_file(path, size), bytes) << size;
    // A bound equal to the size passes and one less fails: 5 bytes read with 5, not with 4. For
    // size 0, `size - 1` would wrap to the largest value.
    if (size > 0) {
      EXPECT_EQ(qel::platform::read_file(path, size - 1).error(), std::errc::file_too_large)
          << size;
    }
  }
}

TEST_F(File, LockExcludesASecondHolderUntilReleased) {
  const fs::path lock_path = scratch_.path() / "f.lock";
  auto first = FileLock::acquire(lock_path, 0ms);
  ASSERT_TRUE(first);
  // A second open file description conflicts even within one process.
  EXPECT_FALSE(FileLock::acquire(lock_path, 0ms));
  EXPECT_FALSE(FileLock::acquire(lock_path, 20ms));

  std::optional<FileLock> moved = std::move(first);  // moves the lock itself
  // After the move `first` still holds a lock object, so this assignment runs its destructor.
  first = std::nullopt;  // destroying the moved-from lock releases nothing
  EXPECT_FALSE(FileLock::acquire(lock_path, 0ms));

  moved.reset();
  EXPECT_TRUE(FileLock::acquire(lock_path, 0ms));
}

TEST_F(File, LockWaitsForARelease) {
  const fs::path lock_path = scratch_.path() / "f.lock";
  auto held = FileLock::acquire(lock_path, 0ms);
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  // A generous wait: only that it returns with the lock matters, not when.
  auto taken = FileLock::acquire(lock_path, 60s);
  // Joined before the check, since destroying a joinable thread ends the process.
  releaser.join();
  EXPECT_TRUE(taken);
}

TEST_F(File, LockInAMissingDirectoryFails) {
  EXPECT_FALSE(FileLock::acquire(scratch_.path() / "no" / "f.lock", 0ms));
}

}  // namespace
