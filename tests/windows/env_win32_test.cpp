// The Windows environment layer: the live UTF-16 block, lone surrogates as
// "not valid Unicode", and the data directory's fall-backs on real variables.
#include <gtest/gtest.h>
#include <qel/fatal.h>
#include <qel/settings_store.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/file.h"
#include "support/scratch_env.h"
#include "win_test_support.h"

namespace qel::platform {
namespace {

using qel::testing::ScratchDir;

/// Saves a variable as raw UTF-16 (it may hold a lone surrogate) and puts it
/// back exactly, or removes it, at the end of the test.
class RawEnvRestore {
 public:
  explicit RawEnvRestore(std::wstring name) : name_(std::move(name)) {
    // With no buffer the call returns the size including the terminating null, and 0 for a missing
    // variable. A variable that is set but empty gives 1, so it is saved as an empty string and
    // not taken for an unset one.
    const DWORD size = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
    if (size > 0) {
      std::wstring value(size, L'\0');
      // On success the second call returns the length without the null, so the resize cuts the
      // terminator off: for "abc" the size is 4 and the final length 3.
      value.resize(::GetEnvironmentVariableW(name_.c_str(), value.data(), size));
      old_ = std::move(value);
    }
  }
  // A copy would write the saved value back a second time, at the end of its own scope.
  RawEnvRestore(const RawEnvRestore&) = delete;
  RawEnvRestore& operator=(const RawEnvRestore&) = delete;
  // A null value removes the variable, which undoes a test that created it.
  ~RawEnvRestore() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  // Holds nullopt when the variable did not exist at construction.
  std::optional<std::wstring> old_;
};

struct WideCase {
  std::string_view name;
  std::wstring value;
  std::optional<std::string> utf8;  // nullopt: not valid Unicode
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
  // raw contents.
  friend void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }
};

class WideValue : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideValue, ReadsAsUtf8OrNotUnicode) {
  // Must come before the first write, since the constructor records the value to put back.
  RawEnvRestore restore(L"QEL_WIN_ENV_TEST");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QEL_WIN_ENV_TEST", GetParam().value.c_str()));
  const auto value = get_env("QEL_WIN_ENV_TEST");
  if (GetParam().utf8) {
    EXPECT_EQ(value, *GetParam().utf8);
  } else {
    EXPECT_EQ(value, std::unexpected(EnvError::NotUnicode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WideValue,
    ::testing::ValuesIn(std::vector<WideCase>{
        {"Ascii", L"plain", "plain"},
        {"Empty", L"", ""},
        {"Bmp", L"caf\u00E9 \u4E2D", "caf\xC3\xA9 \xE4\xB8\xAD"},
        {"SurrogatePair", L"\U0001D11E", "\xF0\x9D\x84\x9E"},
        {"LoneHighSurrogate", std::wstring(L"a") + wchar_t(0xD800) + L"b", std::nullopt},
        {"LoneLowSurrogate", std::wstring(L"a") + wchar_t(0xDC00), std::nullopt},
        {"PairInWrongOrder", std::wstring() + wchar_t(0xDC00) + wchar_t(0xD800), std::nullopt},
        {"HighSurrogateAtTheEnd", std::wstring(L"x") + wchar_t(0xDBFF), std::nullopt},
        {"LongerThanAFirstBuffer", std::wstring(32000, L'v'), std::string(32000, 'v')},
    }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WindowsEnv, SetEnvWritesTheBlockThatChildrenAndGetEnvironmentVariableWSee) {
  RawEnvRestore restore(L"QEL_WIN_ENV_TEST");
  ASSERT_TRUE(set_env("QEL_WIN_ENV_TEST", "v\xC3\xA4lue").has_value());
  wchar_t buffer[32] = {};
  // The count is in UTF-16 units without the null: the value has six UTF-8 bytes but five units,
  // as the two bytes C3 A4 become one.
  ASSERT_EQ(::GetEnvironmentVariableW(L"QEL_WIN_ENV_TEST", buffer, 32), 5u);
  EXPECT_EQ(std::wstring(buffer), L"v\u00E4lue");
  // Windows names ignore case.
  EXPECT_EQ(get_env("qel_win_env_test"), "v\xC3\xA4lue");
  ASSERT_TRUE(unset_env("QEL_WIN_ENV_TEST").has_value());
  EXPECT_EQ(::GetEnvironmentVariableW(L"QEL_WIN_ENV_TEST", buffer, 32), 0u);
  // A return of 0 can also mean an empty value, so only the last error proves that the variable is
  // gone.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_TRUE(unset_env("QEL_WIN_ENV_TEST").has_value())
      << "removing a missing variable is no error";
}

// Text that is not UTF-8 has no UTF-16 form: it is refused, never set as
// something else (U+FFFD in its place) nor used to name another variable.
struct BadUtf8Case {
  std::string_view name;
  std::string text;
  friend void PrintTo(const BadUtf8Case& c, std::ostream* os) { *os << c.name; }
};

class NotUtf8 : public ::testing::TestWithParam<BadUtf8Case> {
 protected:
  // Built anew for each test before its body runs, so every row starts from the saved state and
  // puts it back afterwards.
  RawEnvRestore restore_{L"QEL_WIN_ENV_TEST"};
};

TEST_P(NotUtf8, ValueIsRefusedAndTheVariableKept) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QEL_WIN_ENV_TEST", L"before"));
  // The bad bytes follow valid text, so a conversion that stops at the first bad byte and keeps
  // "caf" would be caught as well.
  const auto set = set_env("QEL_WIN_ENV_TEST", "caf" + GetParam().text);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().value(), ERROR_NO_UNICODE_TRANSLATION);
  // The earlier value must survive: a refused call may neither overwrite nor remove it.
  EXPECT_EQ(get_env("QEL_WIN_ENV_TEST"), "before");
}

TEST_P(NotUtf8, NameIsRefusedAndNoOtherVariableTouched) {
  // The name the lossy form would give: "QEL_WIN_ENV_TEST" and U+FFFD.
  const std::wstring lossy_name = L"QEL_WIN_ENV_TEST\uFFFD";
  // The fixture's guard covers only the plain name, so the lossy name needs one of its own.
  RawEnvRestore restore(lossy_name);
  // A decoy: a lossy conversion of the bad name would read, overwrite or remove this variable, and
  // the checks below would notice.
  ASSERT_TRUE(::SetEnvironmentVariableW(lossy_name.c_str(), L"other"));
  const std::string name = "QEL_WIN_ENV_TEST" + GetParam().text;
  const auto set = set_env(name, "value");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().value(), ERROR_NO_UNICODE_TRANSLATION);
  // A name that cannot be converted reads as unset. NotUnicode is what a bad value gives, as in
  // the tests above.
  EXPECT_EQ(get_env(name), std::unexpected(EnvError::Unset));
  const auto unset = unset_env(name);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().value(), ERROR_NO_UNICODE_TRANSLATION);
  wchar_t buffer[16] = {};
  EXPECT_EQ(::GetEnvironmentVariableW(lossy_name.c_str(), buffer, 16), 5u);
  EXPECT_EQ(std::wstring(buffer), L"other");
}

// Each row breaks a different rule of UTF-8. C0 AF and E0 80 AF are longer forms of "/", ED A0 80
// would decode to the surrogate U+D800, F4 90 80 80 to U+110000, one past the last code point, and
// E4 B8 lacks its third byte.
INSTANTIATE_TEST_SUITE_P(Windows, NotUtf8,
                         ::testing::ValuesIn(std::vector<BadUtf8Case>{
                             {"Latin1", "\xE9"},
                             {"LoneContinuation", "\x80"},
                             {"Overlong", "\xC0\xAF"},
                             {"OverlongThreeBytes", "\xE0\x80\xAF"},
                             {"Surrogate", "\xED\xA0\x80"},
                             {"BeyondUnicode", "\xF4\x90\x80\x80"},
                             {"Truncated", "\xE4\xB8"},
                             {"InvalidByte", "\xFF"},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- the data directory on the real variables --------------------------------

enum class Var { Unset, Empty, NotUnicode, Dir };

struct DataDirCase {
  std::string_view name;
  Var qel_home, local_app_data, user_profile;
  std::optional<std::wstring> expected;  // under the scratch directory; nullopt: a fatal stop
  // Compared only in rows whose expected path is nullopt.
  std::string_view message = "";
  friend void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }
};

// QEL_HOME is used as it stands, while the other two get a subdirectory appended. In the fatal
// rows the message ends with the state of USERPROFILE, the last variable tried: with LOCALAPPDATA
// empty and the profile not Unicode, it says "not valid Unicode".
const DataDirCase kDataDirCases[] = {
    {"LocalAppData", Var::Unset, Var::Dir, Var::Dir, L"local\\qel"},
    {"QelHomeWins", Var::Dir, Var::Dir, Var::Dir, L"home"},
    {"QelHomeNotUnicodeFallsBack", Var::NotUnicode, Var::Dir, Var::Dir, L"local\\qel"},
    {"QelHomeEmptyFallsBack", Var::Empty, Var::Dir, Var::Dir, L"local\\qel"},
    {"LocalAppDataEmptyUsesProfile", Var::Unset, Var::Empty, Var::Dir,
     L"profile\\AppData\\Local\\qel"},
    {"LocalAppDataNotUnicodeUsesProfile", Var::Unset, Var::NotUnicode, Var::Dir,
     L"profile\\AppData\\Local\\qel"},
    {"LocalAppDataUnsetUsesProfile", Var::Unset, Var::Unset, Var::Dir,
     L"profile\\AppData\\Local\\qel"},
    // The relative path lands in the current directory, the scratch directory here.
    {"EmptyProfileIsRelative", Var::Unset, Var::Unset, Var::Empty, L"AppData\\Local\\qel"},
    {"NeitherSet", Var::Unset, Var::Unset, Var::Unset, std::nullopt,
     "LOCALAPPDATA or USERPROFILE must be set on Windows: not set"},
    {"ProfileNotUnicode", Var::Unset, Var::Empty, Var::NotUnicode, std::nullopt,
     "LOCALAPPDATA or USERPROFILE must be set on Windows: not valid Unicode"},
};

class WindowsDataDir : public ::testing::TestWithParam<DataDirCase> {
 protected:
  // Makes the scratch directory current, so that a relative data directory is created inside it.
  void SetUp() override { ASSERT_TRUE(::SetCurrentDirectoryW(scratch_.path().c_str())); }
  // Runs before the members are destroyed. Windows does not remove a directory that is a process's
  // current one, so the scratch directory has to be left first.
  void TearDown() override { ::SetCurrentDirectoryW(old_cwd_.c_str()); }

  void set(const wchar_t* name, Var var, const wchar_t* dir) {
    // Both strings are named locals because the pointer chosen below must stay valid until the
    // variable is set.
    const std::wstring not_unicode = std::wstring(L"x") + wchar_t(0xD800);
    const std::wstring path = (scratch_.path() / dir).native();
    const wchar_t* value = var == Var::Unset        ? nullptr
                           : var == Var::Empty      ? L""
                           : var == Var::NotUnicode ? not_unicode.c_str()
                                                    : path.c_str();
    // Removing a variable that does not exist may report failure, yet the wanted state is reached,
    // so the result counts only for the other kinds.
    ASSERT_TRUE(::SetEnvironmentVariableW(name, value) || var == Var::Unset);
  }

  RawEnvRestore qel_home_{L"QEL_HOME"}, local_{L"LOCALAPPDATA"}, profile_{L"USERPROFILE"};
  // Read while the fixture is constructed, before SetUp() changes the directory.
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  ScratchDir scratch_;
};

TEST_P(WindowsDataDir, FallsBackInOrderAndCreatesTheDirectory) {
  const DataDirCase& c = GetParam();
  set(L"QEL_HOME", c.qel_home, L"home");
  set(L"LOCALAPPDATA", c.local_app_data, L"local");
  set(L"USERPROFILE", c.user_profile, L"profile");
  if (!c.expected) {
    // The stop arrives as an exception here. If data_dir() returns instead, the next statement
    // records the failure.
    try {
      (void)qel::data_dir();
      ADD_FAILURE() << "expected a fatal stop";
    } catch (const qel::FatalError& error) {
      EXPECT_EQ(std::string_view(error.what()), c.message);
    }
    return;
  }
  const std::filesystem::path dir = qel::data_dir();
  // True just for EmptyProfileIsRelative, where data_dir() returns "AppData\Local\qel" as it is,
  // without making it absolute.
  const bool relative = c.user_profile == Var::Empty && c.local_app_data == Var::Unset;
  EXPECT_EQ(dir, relative ? std::filesystem::path(*c.expected) : scratch_.path() / *c.expected);
  // Joining with the scratch path is right for the relative row too, because the scratch directory
  // is the current one.
  EXPECT_TRUE(std::filesystem::is_directory(scratch_.path() / *c.expected));
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsDataDir, ::testing::ValuesIn(kDataDirCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qel::platform
