// The built-in list of editors' litter: which names it holds, and which
// ordinary names that look alike it leaves alone.
#include <gtest/gtest.h>
#include <qel/litter.h>

#include <string>
#include <string_view>

namespace {

// Puts a table of file names through is_litter, one test for each row, and checks separately how
// litter_excludes lays out its arguments. Litter names stand beside near misses, such as "4913"
// and "49130", so a pattern that becomes too wide or too narrow fails on a row that names it.
struct Case {
  std::string_view name;
  bool litter;
};

// clang-format off
const Case kCases[] = {
    {".notes.md.swp", true},  {".notes.md.swo", true}, {".notes.md.swa", true},
    {".notes.md.swq", false}, {"notes.md.swp", false}, {".swp", false},
    {"4913", true},           {"49130", false},
    {"notes.md~", true},      {"~", true},             {"notes~.md", false},
    {".#notes.md", true},     {"#notes.md#", true},    {"#notes.md", false},
    {".~lock.report.odt#", true}, {".~lock.report.odt", false},
    {"~$report.docx", true},  {"$report.docx", false},
    {".DS_Store", true},      {".ds_store", true},
    {"Thumbs.db", true},      {"thumbs.DB", true},
    {"desktop.ini", true},    {"Desktop.ini", true},
    {"notes.md", false},      {"", false},             {"a.swp", false},
};
// clang-format on

class Litter : public ::testing::TestWithParam<Case> {};

TEST_P(Litter, MatchesTheList) { EXPECT_EQ(qel::is_litter(GetParam().name), GetParam().litter); }

// gtest takes ASCII letters, digits and underscores in a test name and needs each name to be
// unique. Flattening can make two names alike, so the row's index is added: "~" in row 9 becomes
// "litter___9".
[[nodiscard]] std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out = info.param.litter ? "litter_" : "kept_";
  for (const char c : info.param.name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Names, Litter, ::testing::ValuesIn(kCases), case_name);

// The size is asserted first because the checks below index into the list.
TEST(LitterExcludes, OneGlobPathspecPerPatternAfterTheWholeTree) {
  const auto args = qel::litter_excludes();
  ASSERT_EQ(args.size(), qel::litter_patterns().size() + 2);
  EXPECT_EQ(args[0], "--");
  EXPECT_EQ(args[1], ".");
  EXPECT_EQ(args[2], ":(exclude,glob)**/.*.sw[a-p]");
}

}  // namespace
