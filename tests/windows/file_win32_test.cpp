// The Windows file layer: UTF-16 paths, what replace_file() keeps of the file
// it replaces, readers that block it, failed saves and long paths.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/scratch_env.h"
#include "win_test_support.h"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using qel::testing::ScratchDir;

// Our files in `dir`: the target and whatever starts with its name. Wine's
// ReplaceFileW leaves an "rf*.tmp" of its own after each failed call.
std::size_t files_named_after(const std::filesystem::path& target) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    if (entry.path().filename().native().starts_with(target.filename().native())) ++n;
  }
  return n;
}

/// An open handle on a file, as another program holds it; closed at scope end
/// or by close(), from any thread.
class Reader {
 public:
  Reader(const std::filesystem::path& path, DWORD share)
      : handle_(
            ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { close(); }
  [[nodiscard]] bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (ok()) ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE handle_;
};

TEST(WindowsPaths, LoneSurrogateBecomesReplacementCharacter) {
  const std::filesystem::path path(std::wstring(L"C:\\dir\\a") + wchar_t(0xD800) + L"b");
  EXPECT_EQ(path_to_utf8(path),
            "C:\\dir\\a\xEF\xBF\xBD"
            "b");
}

// A path that U+FFFD would stand in for names another directory when git
// gets it as text; only a path of valid UTF-16 without NUL passes.
TEST(WindowsPaths, OnlyValidUtf16PassesAsExactText) {
  EXPECT_TRUE(path_is_exact_text(std::filesystem::path(L"C:\\dir\\caf\u00E9 \U0001D11E")));
  EXPECT_FALSE(path_is_exact_text(std::filesystem::path(std::wstring(L"C:\\a") + wchar_t(0xD800))));
  EXPECT_FALSE(
      path_is_exact_text(std::filesystem::path(std::wstring(L"C:\\a") + wchar_t(0xDC00) + L"b")));
  EXPECT_FALSE(path_is_exact_text(std::filesystem::path(std::wstring(L"a\0b", 3))));
}

TEST(WindowsPaths, NonAsciiNamesRoundTripThroughTheFileSystem) {
  ScratchDir scratch;
  const std::string name = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9D\x84\x9E.json";
  const auto path = scratch.path() / path_from_utf8(name);
  EXPECT_EQ(path.filename().native(), L"caf\u00E9 \u4E2D \U0001D11E.json");
  ASSERT_TRUE(replace_file(path, "{}").has_value());
  EXPECT_EQ(read_file(path_from_utf8(path_to_utf8(path))), "{}");
}

TEST(WindowsReplace, KeepsTheAttributesOfTheFileItReplaces) {
  ScratchDir scratch;
  const auto path = scratch.path() / L"settings.json";
  ASSERT_TRUE(replace_file(path, "old").has_value());
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(replace_file(path, "new").has_value());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_NE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST(WindowsReplace, ReadOnlyFileIsLeftAsItWas) {
  ScratchDir scratch;
  const auto path = scratch.path() / L"settings.json";
  ASSERT_TRUE(replace_file(path, "kept").has_value());
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(replace_file(path, "lost").has_value());
  EXPECT_EQ(read_file(path), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the scratch directory goes
}

TEST(WindowsReplace, ReaderWithTheFileOpenDoesNotBlockTheReplace) {
  // read_file() shares delete access, and so do editors that follow the
  // usual practice: a save must get through while such a handle is open.
  ScratchDir scratch;
  const auto path = scratch.path() / L"settings.json";
  ASSERT_TRUE(replace_file(path, "old").has_value());
  const HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(replace_file(path, "new").has_value());
  ::CloseHandle(reader);
  EXPECT_EQ(read_file(path), "new");
}

// ---- Readers that hold the file open ----------------------------------------

struct ShareCase {
  std::string_view name;
  DWORD share;  // the reader's share mode
  friend void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }
};

const ShareCase kShareCases[] = {
    {"None", 0},                // a program that locks the file while it shows it
    {"Read", FILE_SHARE_READ},  // fopen() and std::ifstream
    {"ReadWrite", FILE_SHARE_READ | FILE_SHARE_WRITE},
    {"ReadDelete", FILE_SHARE_READ | FILE_SHARE_DELETE},
    {"ReadWriteDelete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
};

class ReaderShare : public ::testing::TestWithParam<ShareCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(replace_file(path_, "old").has_value()); }
  ScratchDir scratch_;
  std::filesystem::path path_ = scratch_.path() / L"settings.json";
};

TEST_P(ReaderShare, SaveGetsThroughOnceTheReaderLetsGo) {
  Reader reader(path_, GetParam().share);
  ASSERT_TRUE(reader.ok());
  std::thread closer([&reader] {
    std::this_thread::sleep_for(100ms);
    reader.close();
  });
  // A budget far beyond the reader's 100 ms, never waited out.
  const auto saved = replace_file(path_, "new", Replacement::KeepExisting, std::chrono::minutes(1));
  closer.join();
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(read_file(path_), "new");
  EXPECT_EQ(files_named_after(path_), 1u);
}

TEST_P(ReaderShare, ReaderThatStaysGetsReplaceFileWsOwnErrorAndTheOldFile) {
  Reader reader(path_, GetParam().share);
  ASSERT_TRUE(reader.ok());
  // What ReplaceFileW itself says to this reader, with a file of our own.
  const auto probe = scratch_.path() / L"probe";
  ASSERT_TRUE(replace_file(probe, "probe").has_value());
  const bool replaceable = ::ReplaceFileW(path_.c_str(), probe.c_str(), nullptr,
                                          REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
  const DWORD own_error = replaceable ? ERROR_SUCCESS : ::GetLastError();
  if (!replaceable) {
    ASSERT_TRUE(::DeleteFileW(probe.c_str()));
  }

  const auto saved = replace_file(path_, "new", Replacement::KeepExisting, 50ms);
  // Wine's ReplaceFileW moves a target that is open out of the way first; it
  // is gone once the reader lets go.
  reader.close();
  if (replaceable) {
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(read_file(path_), "new");
  } else {
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().value(), static_cast<int>(own_error)) << saved.error().message();
    EXPECT_EQ(read_file(path_), "old");
  }
  EXPECT_EQ(files_named_after(path_), 1u) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Windows, ReaderShare, ::testing::ValuesIn(kShareCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Failed saves and temporary names ---------------------------------------

TEST(WindowsReplace, FailedWriteLeavesOnlyTheTarget) {
  ScratchDir scratch;
  const auto path = scratch.path() / L"settings.json";
  ASSERT_TRUE(replace_file(path, "old").has_value());
  // 1 MiB of content followed by a page that cannot be read: the write fails
  // after the first MiB, as it does on a full disk.
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::size_t good = std::size_t{1} << 20;
  const std::size_t total = good + system.dwPageSize;
  auto* memory =
      static_cast<char*>(::VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  std::fill(memory, memory + good, 'x');
  DWORD old_protection = 0;
  ASSERT_TRUE(::VirtualProtect(memory + good, system.dwPageSize, PAGE_NOACCESS, &old_protection));

  const auto saved = replace_file(path, std::string_view(memory, total));
  ::VirtualFree(memory, 0, MEM_RELEASE);
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(files_named_after(path), 1u) << "the temporary file was left behind";
}

TEST(WindowsReplace, TemporaryNamesOfAnEarlierProcessWithOurIdAreSteppedOver) {
  // A process that crashed mid-save and had our id left these; ctest runs
  // each case in a process of its own, whose sequence starts at 0.
  ScratchDir scratch;
  const auto path = scratch.path() / L"settings.json";
  constexpr int kStale = 16;
  for (int n = 0; n < kStale; ++n) {
    const std::wstring stale = path.native() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
                               L"-" + std::to_wstring(n);
    const HANDLE file =
        ::CreateFileW(stale.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
  }
  const auto saved = replace_file(path, "new");
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(files_named_after(path), kStale + 1u) << "stale files are the sweep's to remove";
}

// ---- Long paths ----------------------------------------------------------------

struct LongPathCase {
  std::string_view name;
  std::size_t length;  // of the target's full path
  friend void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.name; }
};

class LongPath : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(LongPath, SavesReadsAndLocks) {
  ScratchDir scratch;
  // Directories of 50 characters, then a file name that makes up the length.
  std::wstring dir = scratch.path().native();
  const std::size_t target_length = GetParam().length;
  while (dir.size() + 51 + 20 < target_length) {
    dir += L"\\" + std::wstring(50, L'd');
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr)) << dir.size();
  }
  ASSERT_LT(dir.size() + 2, target_length);
  const std::wstring name(target_length - dir.size() - 1, L'f');
  const std::filesystem::path target(dir + L"\\" + name);
  ASSERT_EQ(target.native().size(), target_length);

  ASSERT_TRUE(replace_file(target, "first").has_value());
  const auto second = replace_file(target, "second");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(read_file(target), "second");
  EXPECT_TRUE(FileLock::acquire(std::filesystem::path(target.native() + L".lock"), 0ms));
}

INSTANTIATE_TEST_SUITE_P(Windows, LongPath,
                         ::testing::ValuesIn(std::vector<LongPathCase>{
                             {"TemporaryNamePastMaxPath", 250},
                             {"JustUnderMaxPath", 259},
                             {"PastMaxPath", 300},
                             {"FarPastMaxPath", 1000},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qel::platform
