/*
 * Checks the text helpers mostly through tables of cases: lossy decoding to UTF-8, trimming,
 * quoting, and wording a byte count. A table row holds a name, an input and the expected result;
 * gtest runs the parameterised body once per row, prints a failing row through PrintTo and takes
 * the row's name as the test's suffix. Single tests cover what a table cannot show, such as which
 * buffer a result lives in.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace std::string_view_literals;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Expected text for a run of bad input, so a row states how many replacements it wants: fffd(2) is
// six bytes long.
std::string fffd(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += kFffd;
  return out;
}

// ---- decoding -------------------------------------------------------------

struct DecodeCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  std::string_view name;
  // Rows use sv literals, which keep the full length: "a\0b"sv has three bytes, where a plain
  // literal would end at the NUL.
  std::string_view bytes;
  std::string expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type it
// prints.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  const std::string decoded = qel::decode_utf8_lossy(c.bytes);
  EXPECT_EQ(decoded, c.expected);
  EXPECT_TRUE(qel::is_valid_utf8(decoded));
  // Input is valid exactly when decoding leaves it unchanged. For "\xC0\xAF" both sides are false,
  // as two bytes become six.
  EXPECT_EQ(qel::is_valid_utf8(c.bytes), decoded == c.bytes);
  // The overload that takes the bytes over must decode exactly alike.
  EXPECT_EQ(qel::decode_utf8_lossy(std::string(c.bytes)), c.expected);
}

// The number of replacements is the point of the malformed rows. A sequence that starts well and
// is cut short gives one for the whole prefix: E2 82 gives one. Where the second byte cannot
// follow its lead, each byte gives its own: after E0 the next byte must be at least A0, so E0 80
// AF gives three. The same limit rules out surrogates (ED A0) and code points above U+10FFFF (F4
// 90).
const DecodeCase kDecodeCases[] = {
    {"Empty", ""sv, ""},
    {"Ascii", "hello\n"sv, "hello\n"},
    {"EmbeddedNul", "a\0b"sv, std::string("a\0b", 3)},
    {"TwoThreeFourByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv,
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"Boundaries", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"TruncatedThreeByte", "\xE2\x82"sv, fffd(1)},
    {"TruncatedThreeByteThenAscii", "\xE2\x82x"sv, fffd(1) + "x"},
    {"TruncatedFourByte", "\xF0\x9F\x98"sv, fffd(1)},
    {"OverlongFourByte", "\xF0\x80\x80"sv, fffd(3)},
    {"OverlongTwoByte", "\xC0\xAF"sv, fffd(2)},
    {"OverlongThreeByte", "\xE0\x80\xAF"sv, fffd(3)},
    {"Surrogate", "\xED\xA0\x80"sv, fffd(3)},
    {"AboveMaximum", "\xF4\x90\x80\x80"sv, fffd(4)},
    {"F5AndAbove", "\xF5\xFF"sv, fffd(2)},
    {"LoneContinuation",
     "a\x80"
     "b"sv,
     "a" + fffd(1) + "b"},
    {"LeadFollowedByLead", "\xE2\xC3\xA9"sv, fffd(1) + "\xC3\xA9"},
    {"FourByteCutByAscii", "\xF0\x9F\x98 "sv, fffd(1) + " "},
    {"MixedRun", "ok\xFF\xE2\x82\xAC\xE2\x82"sv, "ok" + fffd(1) + "\xE2\x82\xAC" + fffd(1)},
};

INSTANTIATE_TEST_SUITE_P(Text, Decode, testing::ValuesIn(kDecodeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A large valid output must come back in its own buffer: a copy would double
// the memory a big git output needs.
TEST(TextDecode, TakesValidBytesOverWithoutCopying) {
  // 65536 bytes are far too many for a string's internal buffer, so they live on the heap and a
  // move can hand that block on.
  std::string bytes(1 << 16, 'a');
  bytes += "\xE2\x82\xAC";
  // Taken before the move; afterwards it is only compared, never read through.
  const char* const buffer = bytes.data();
  const std::string decoded = qel::decode_utf8_lossy(std::move(bytes));
  // EXPECT_EQ on two char pointers compares addresses, not text, which is what this test needs.
  EXPECT_EQ(decoded.data(), buffer);
  EXPECT_EQ(decoded.size(), (std::size_t{1} << 16) + 3);
}

TEST(TextDecode, AcceptsStringLiterals) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(qel::decode_utf8_lossy("a\xFF"
                                   "b"),
            std::string("a") + fffd(1) + "b");
}

// ---- trimming -------------------------------------------------------------

struct TrimCase {
  std::string_view name;
  std::string_view text;
  std::string_view expected;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(qel::trim_white_space(GetParam().text), GetParam().expected);
}

// Multi-byte spaces must be matched as whole sequences. The kept rows fix the edges: U+200A (E2 80
// 8A) is trimmed, while U+200B, one higher, stays.
const TrimCase kTrimCases[] = {
    {"Empty", "", ""},
    {"Nothing", "main", "main"},
    {"TrailingLineFeed", "main\n", "main"},
    {"CrLf", "  main\r\n", "main"},
    {"InnerKept", "\ta b\n", "a b"},
    {"OnlyWhiteSpace", " \t\n\v\f\r", ""},
    {"NextLine", "\xC2\x85x\xC2\x85", "x"},
    {"NoBreakSpace", "\xC2\xA0x\xC2\xA0", "x"},
    {"Ogham", "\xE1\x9A\x80x", "x"},
    {"EnQuadToHairSpace", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},
    {"LineAndParagraphSeparator", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
    {"NarrowAndMathSpace", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
    {"IdeographicSpace", "\xE3\x80\x80x\xE3\x80\x80", "x"},
    {"AllOfThem",
     " \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x89\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"
     "\xE3\x80\x80",
     ""},
    // Not White_Space: zero width space, BOM, word joiner, and U+200B's neighbours.
    {"ZeroWidthSpaceKept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
    {"ByteOrderMarkKept", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
    {"WordJoinerKept", "x\xE2\x81\xA0", "x\xE2\x81\xA0"},
    {"NulKept", "\0x"sv, "\0x"sv},
    {"ReplacementCharKept", "\xEF\xBF\xBD\n", "\xEF\xBF\xBD"},
};

INSTANTIATE_TEST_SUITE_P(Text, Trim, testing::ValuesIn(kTrimCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TextTrim, ReturnsViewIntoInput) {
  const std::string text = "  word  ";
  const std::string_view trimmed = qel::trim_white_space(text);
  // Two leading blanks put the view at offset 2. It points into the input, which must therefore
  // outlive it.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 4u);
}

// ---- quoting --------------------------------------------------------------

struct QuoteCase {
  std::string_view name;
  std::string_view text;
  std::string_view expected;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class Quote : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(qel::quoted(GetParam().text), GetParam().expected);
}

const QuoteCase kQuoteCases[] = {
    {"Empty", "", R"("")"},
    {"Plain", "fatal: oops", R"("fatal: oops")"},
    {"LineEnds", "a\nb\r\n", R"("a\nb\r\n")"},
    {"Tab", "\tx", R"("\tx")"},
    {"QuoteAndBackslash", R"(say "C:\x")", R"("say \"C:\\x\"")"},
    {"Nul", "\0"sv, R"("\0")"},
    {"OtherControls", "\x01\x1B\x1F\x7F", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
    {"C1Control", "\xC2\x85", R"("\u{85}")"},
    {"SingleQuoteAsIs", "it's", R"("it's")"},
    {"NonAsciiAsIs", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"InvalidBytesAsReplacement", "a\xFF", "\"a\xEF\xBF\xBD\""},
};

INSTANTIATE_TEST_SUITE_P(Text, Quote, testing::ValuesIn(kQuoteCases),
                         [](const auto& row) { return std::string(row.param.name); });

// KiB are whole and rounded down, so one byte short of a MiB is still 1023 KiB. From 1 MiB on
// there is one decimal: 1536 KiB reads as 1.5 MiB.
TEST(ByteSizeText, NamesTheUnitAtItsBoundaries) {
  const std::pair<std::uintmax_t, std::string_view> rows[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {460 * 1024, "460 KiB"},
      {1024 * 1024 - 1, "1023 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {3 * 1024 * 1024 + 5, "3.0 MiB"},
      {std::uintmax_t{1536} * 1024, "1.5 MiB"},
  };
  for (const auto& [bytes, expected] : rows)
    EXPECT_EQ(qel::byte_size_text(bytes), expected) << bytes;
}

}  // namespace
