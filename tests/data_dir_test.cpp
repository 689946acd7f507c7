#include "common/data_dir.h"

#include <gtest/gtest.h>
#include <qel/fatal.h>
#include <qel/settings_store.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "support/scratch_env.h"

namespace {

namespace fs = std::filesystem;
using qel::platform::EnvError;

// ---- the platform rules over a fake environment ----------------------------

/// One variable of a fake environment: a value, or set but not valid Unicode.
struct FakeVar {
  std::string_view name;
  std::optional<std::string_view> value;  // nullopt: not valid Unicode
};

// The returned lookup owns the list but not the text: names and values are views, so they must
// outlive it, as the string literals in the tables do. The first entry with a matching name
// decides, and a name that is not listed reads as Unset.
qel::EnvLookup fake_env(std::vector<FakeVar> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::expected<std::string, EnvError> {
    for (const auto& var : vars) {
      if (var.name != name) continue;
      if (!var.value) return std::unexpected(EnvError::NotUnicode);
      return std::string(*var.value);
    }
    return std::unexpected(EnvError::Unset);
  };
}

// One row of a rule table. `fatal_text` is read only when `expected` is nullopt, and is then
// compared with the whole message, not just its start.
struct PlatformCase {
  std::string_view name;
  std::vector<FakeVar> vars;
  std::optional<fs::path> expected;  // nullopt: a fatal stop
  std::string_view fatal_text = {};
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores here and wants each name once per suite,
// which limits what a row may be called.
std::string case_name(const testing::TestParamInfo<PlatformCase>& info) {
  return std::string(info.param.name);
}

void expect_rule(const PlatformCase& c, fs::path (*rule)(const qel::EnvLookup&)) {
  const auto env = fake_env(c.vars);
  if (c.expected) {
    EXPECT_EQ(rule(env), *c.expected);
    return;
  }
  // ADD_FAILURE records the failure without throwing FatalError, so a rule that returns normally
  // is not mistaken for one that stopped.
  try {
    (void)rule(env);
    ADD_FAILURE() << "expected a fatal stop";
  } catch (const qel::FatalError& e) {
    EXPECT_EQ(std::string_view(e.what()), c.fatal_text);
  }
}

class WindowsRule : public testing::TestWithParam<PlatformCase> {};

TEST_P(WindowsRule, FallsBackInOrder) { expect_rule(GetParam(), qel::windows_data_dir); }

// An empty or non-Unicode LOCALAPPDATA counts as absent, yet an empty USERPROFILE is accepted: ""
// / "AppData" is just "AppData", hence the relative result. When both fail, the message ends with
// the reason USERPROFILE was unusable.
const PlatformCase kWindowsCases[] = {
    {"LocalAppData", {{"LOCALAPPDATA", "D"}, {"USERPROFILE", "P"}}, fs::path("D") / "qel"},
    {"LocalAppDataEmptyUsesProfile",
     {{"LOCALAPPDATA", ""}, {"USERPROFILE", "P"}},
     fs::path("P") / "AppData" / "Local" / "qel"},
    {"LocalAppDataNotUnicodeUsesProfile",
     {{"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", "P"}},
     fs::path("P") / "AppData" / "Local" / "qel"},
    {"ProfileOnly", {{"USERPROFILE", "P"}}, fs::path("P") / "AppData" / "Local" / "qel"},
    {"EmptyProfileIsRelative", {{"USERPROFILE", ""}}, fs::path("AppData") / "Local" / "qel"},
    {"ValueTakenVerbatim", {{"LOCALAPPDATA", " D "}}, fs::path(" D ") / "qel"},
    {"NeitherSet", {}, std::nullopt, "LOCALAPPDATA or USERPROFILE must be set on Windows: not set"},
    {"ProfileNotUnicode",
     {{"LOCALAPPDATA", ""}, {"USERPROFILE", std::nullopt}},
     std::nullopt,
     "LOCALAPPDATA or USERPROFILE must be set on Windows: not valid Unicode"},
};
INSTANTIATE_TEST_SUITE_P(Table, WindowsRule, testing::ValuesIn(kWindowsCases), case_name);

class PosixRule : public testing::TestWithParam<PlatformCase> {};

TEST_P(PosixRule, FallsBackInOrder) { expect_rule(GetParam(), qel::posix_data_dir); }

// XDG_DATA_HOME counts only when absolute, so "x/data" gives way to HOME and the result is
// /h/.local/share/qel. In the last row "rel" is passed over the same way, and the error reported
// is the one from HOME.
const PlatformCase kPosixCases[] = {
    {"XdgDataHome", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, fs::path("/x/data/qel")},
    {"XdgRelativeIgnored",
     {{"XDG_DATA_HOME", "x/data"}, {"HOME", "/h"}},
     fs::path("/h/.local/share/qel")},
    {"XdgEmptyIgnored", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/share/qel")},
    {"XdgNotUnicodeIgnored",
     {{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h"}},
     fs::path("/h/.local/share/qel")},
    {"HomeOnly", {{"HOME", "/h"}}, fs::path("/h/.local/share/qel")},
    {"EmptyHomeIsRelative", {{"HOME", ""}}, fs::path(".local/share/qel")},
    {"NeitherSet", {}, std::nullopt, "XDG_DATA_HOME or HOME must be set: not set"},
    {"HomeNotUnicode",
     {{"XDG_DATA_HOME", "rel"}, {"HOME", std::nullopt}},
     std::nullopt,
     "XDG_DATA_HOME or HOME must be set: not valid Unicode"},
};
INSTANTIATE_TEST_SUITE_P(Table, PosixRule, testing::ValuesIn(kPosixCases), case_name);

// ---- the environment layer --------------------------------------------------

TEST(Env, TellsUnsetNotUnicodeAndValueApart) {
  qel::testing::EnvGuard restore("QEL_ENV_TEST");
  ASSERT_TRUE(qel::platform::set_env("QEL_ENV_TEST", "caf\xC3\xA9"));
  EXPECT_EQ(qel::platform::get_env("QEL_ENV_TEST"), "caf\xC3\xA9");
#if !defined(_WIN32)
  // POSIX values are bytes: the layer sets them as given and reads them back
  // as not Unicode.
  ASSERT_TRUE(qel::platform::set_env("QEL_ENV_TEST", "caf\xE9"));
  EXPECT_EQ(qel::platform::get_env("QEL_ENV_TEST"), std::unexpected(EnvError::NotUnicode));
#endif  // !defined(_WIN32)
  ASSERT_TRUE(qel::platform::unset_env("QEL_ENV_TEST"));
  EXPECT_EQ(qel::platform::get_env("QEL_ENV_TEST"), std::unexpected(EnvError::Unset));
  ASSERT_TRUE(qel::platform::set_env("QEL_ENV_TEST", ""));
  EXPECT_EQ(qel::platform::get_env("QEL_ENV_TEST"), "");
}

TEST(Env, RefusesNamesAndValuesThatWouldBeCut) {
  qel::testing::EnvGuard restore("QEL_ENV_TEST");
  ASSERT_TRUE(qel::platform::unset_env("QEL_ENV_TEST"));
  EXPECT_FALSE(qel::platform::set_env("A=B", "x"));
  EXPECT_FALSE(qel::platform::set_env("", "x"));
  EXPECT_FALSE(qel::platform::set_env("QEL_ENV_TEST", std::string_view("a\0b", 3)));
  EXPECT_EQ(qel::platform::get_env("QEL_ENV_TEST"), std::unexpected(EnvError::Unset));
}

// ---- data_dir on the real environment --------------------------------------

/// A scratch directory with the platform location's variables pointed into
/// it, so that a fall-back lands there too; the current directory is restored
/// afterwards.
class DataDir : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    scratch_ = dir_.path();
    old_cwd_ = fs::current_path();
#if defined(_WIN32)
    ASSERT_TRUE(qel::platform::set_env("LOCALAPPDATA", utf8(scratch_ / "home")));
#else
    // An absolute XDG_DATA_HOME would win over HOME and send the fall-back outside the scratch
    // directory.
    ASSERT_TRUE(qel::platform::unset_env("XDG_DATA_HOME"));
    ASSERT_TRUE(qel::platform::set_env("HOME", utf8(scratch_ / "home")));
#endif  // defined(_WIN32)
  }
  // Runs before the members are destroyed, so the process has left the scratch directory by the
  // time `dir_` goes away; Windows does not remove a directory that is still current.
  void TearDown() override { fs::current_path(old_cwd_); }

  static std::string utf8(const fs::path& path) { return qel::platform::path_to_utf8(path); }
  void set_qel_home(std::string_view value) {
    ASSERT_TRUE(qel::platform::set_env("QEL_HOME", value));
  }
  fs::path platform_location() const {
#if defined(_WIN32)
    return scratch_ / "home" / "qel";
#else
    return scratch_ / "home" / ".local" / "share" / "qel";
#endif  // defined(_WIN32)
  }

  qel::testing::EnvGuard qel_home_{"QEL_HOME"}, xdg_{"XDG_DATA_HOME"}, home_{"HOME"},
      local_{"LOCALAPPDATA"};
  qel::testing::ScratchDir dir_;
  fs::path scratch_, old_cwd_;
};

TEST_F(DataDir, ExistingDirectoryIsReturnedAsIs) {
  set_qel_home(utf8(scratch_));
  EXPECT_EQ(qel::data_dir(), scratch_);
  // SetUp never creates "home", so its absence proves that the platform location was not touched.
  EXPECT_FALSE(fs::exists(scratch_ / "home"));
}

TEST_F(DataDir, MissingLevelsAreAllCreated) {
  const fs::path deep = scratch_ / "a" / "b" / "c";
  set_qel_home(utf8(deep));
  EXPECT_EQ(qel::data_dir(), deep);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(DataDir, RelativePathStaysRelative) {
  fs::current_path(scratch_);
  set_qel_home("rel/dir");
  EXPECT_EQ(qel::data_dir(), fs::path("rel/dir"));
  EXPECT_TRUE(fs::is_directory(scratch_ / "rel" / "dir"));
}

#if !defined(_WIN32)  // Win32 drops trailing blanks from names
TEST_F(DataDir, BlanksAreAPathNotTrimmed) {
  fs::current_path(scratch_);
  set_qel_home("  ");
  EXPECT_EQ(qel::data_dir(), fs::path("  "));
  EXPECT_TRUE(fs::is_directory(scratch_ / "  "));
}
#endif  // !defined(_WIN32)

TEST_F(DataDir, RegularFileIsReturnedWithoutError) {
  const fs::path file = scratch_ / "plain";
  std::ofstream(file) << "x";
  set_qel_home(utf8(file));
  // An existing path is handed back even when it is no directory, so callers cannot take the
  // result for one.
  EXPECT_EQ(qel::data_dir(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(DataDir, EmptyUnsetOrNotUnicodeUseThePlatformLocation) {
  // Here nullopt means unset, unlike in FakeVar, where it means not valid Unicode.
  std::vector<std::optional<std::string_view>> values = {"", std::nullopt};
#if !defined(_WIN32)
  values.push_back("\xFF\xFE");  // not valid Unicode
#endif                           // !defined(_WIN32)
  for (const auto& value : values) {
    if (value)
      set_qel_home(*value);
    else
      ASSERT_TRUE(qel::platform::unset_env("QEL_HOME"));
    EXPECT_EQ(qel::data_dir(), platform_location());
    EXPECT_TRUE(fs::is_directory(platform_location()));
    // Makes the next round create the location again instead of finding the one left by this
    // round.
    fs::remove_all(scratch_ / "home");
  }
}

TEST_F(DataDir, UncreatableOverrideStopsWithoutFallingBack) {
  // A regular file as parent makes creating "sub" fail on any platform.
  std::ofstream(scratch_ / "file") << "x";
  set_qel_home(utf8(scratch_ / "file" / "sub"));
  try {
    (void)qel::data_dir();
    ADD_FAILURE() << "expected a fatal stop";
  } catch (const qel::FatalError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to create QEL_HOME directory: "))
        << e.what();
  }
  EXPECT_FALSE(fs::exists(scratch_ / "home"));
}

TEST_F(DataDir, UncreatablePlatformLocationStops) {
  std::ofstream(scratch_ / "home") << "x";  // the platform variable names a regular file
  ASSERT_TRUE(qel::platform::unset_env("QEL_HOME"));
  try {
    (void)qel::data_dir();
    ADD_FAILURE() << "expected a fatal stop";
  } catch (const qel::FatalError& e) {
    // The prefix differs from the one for QEL_HOME, which tells the user which setting to look at.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to create qel home directory: "))
        << e.what();
  }
}

// Guards against caching: a second call in the same process must follow the changed variable, and
// settings_path() must too.
TEST_F(DataDir, EveryCallReadsTheEnvironmentAfresh) {
  set_qel_home(utf8(scratch_ / "one"));
  EXPECT_EQ(qel::data_dir(), scratch_ / "one");
  set_qel_home(utf8(scratch_ / "two"));
  EXPECT_EQ(qel::data_dir(), scratch_ / "two");
  EXPECT_EQ(qel::settings_path(), scratch_ / "two" / "settings.json");
}

}  // namespace
