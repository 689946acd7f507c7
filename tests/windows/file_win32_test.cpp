// The Windows file layer: UTF-16 paths and what replace_file() keeps of the
// file it replaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file.h"
#include "support/scratch_env.h"
#include "win_test_support.h"

namespace qel::platform {
namespace {

using test_support::ScratchDir;

TEST(WindowsPaths, LoneSurrogateBecomesReplacementCharacter) {
  const std::filesystem::path path(std::wstring(L"C:\\dir\\a") + wchar_t(0xD800) + L"b");
  EXPECT_EQ(path_to_utf8(path),
            "C:\\dir\\a\xEF\xBF\xBD"
            "b");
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

}  // namespace
}  // namespace qel::platform
