/*
 * Checks how the sync record is read from and written to settings.json, each test starting in a
 * fresh directory that QEL_HOME names. Tables drive four suites: Load compares the record read
 * from a given file, TextRoundTrip the escaping of one string, Merge the whole file after a save,
 * and Sweep which leftover files are removed. Single tests cover backups, permissions, links, the
 * size bound and the locked load-change-save cycle. Expected bytes are largely built from
 * kDefaultFile, so a change of layout has to start there.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif  // !defined(_WIN32)

#include <qel/settings_store.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/settings_store.h"
#include "common/sync_record.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/scratch_env.h"

namespace {

namespace fs = std::filesystem;
using qel::SyncSettings;
using qel::SyncState;
using namespace std::string_literals;

// The exact bytes of a saved default record: two-space indents, a fixed order of fields, null for
// absent texts and no line end after the last brace.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"sync\": {\n"
    "    \"state\": \"unset\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

/// The default record's "sync" block as it appears at top level, for
/// expected files that hold other keys too.
std::string default_sync_entry() {
  // Two bytes go at the front and two at the back, hence size() - 4. The result has no comma or
  // line end at either side, so callers add the separators that its place in the file calls for.
  const std::string_view body =
      kDefaultFile.substr(2, kDefaultFile.size() - 4);  // without "{\n" and "\n}"
  return std::string(body);
}

// Sets one field only, so a comparison with the result also proves that the other fields kept
// their defaults.
SyncSettings with_count(std::uint32_t n) {
  SyncSettings s;
  s.consecutive_failures = n;
  return s;
}

SyncSettings with_state(SyncState state) {
  SyncSettings s;
  s.state = state;
  return s;
}

// Gives each of the ten fields a value other than its default, so that a field lost or swapped on
// the way shows up.
SyncSettings full_record() {
  SyncSettings s;
  s.state = SyncState::RemindLater;
  s.remote_url = "https://example.invalid/r.git";
  s.last_prompted_ts = "2025-03-01T08:05:09Z";
  // Time stamps are plain text to the store: one that is no time must load and save unchanged.
  s.remind_after_ts = "not a time at all";
  s.acked_ts = "";
  // The largest 32-bit count, 2^32 - 1; the table below has 4294967296 as the first value refused.
  s.consecutive_failures = 4294967295u;
  s.recovered_aborts = 7;
  s.last_failure_ts = "2025-03-01T08:05:10Z";
  s.last_failure_reason = "nonzero: fatal";
  s.next_retry_after_ts = "2025-03-01T08:06:10Z";
  return s;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string and no error, so comparisons against expected text also catch a missing file.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the length from the view, not from a terminator, so files with a NUL byte inside are
// written whole. What was in the file before is dropped.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A fresh data directory per test, with QEL_HOME pointing at it.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    // The store finds its directory through this variable, which belongs to the whole process; a
    // test that needs another directory sets it again.
    ASSERT_TRUE(qel::platform::set_env("QEL_HOME", qel::platform::path_to_utf8(scratch_.path())));
  }
  fs::path file() const { return scratch_.path() / "settings.json"; }
  fs::path backup() const { return scratch_.path() / "settings.json.bak"; }
  void put(std::string_view bytes) const { write_all(file(), bytes); }
  std::string saved() const { return read_all(file()); }
  void save(const SyncSettings& s = {}) const {
    // A failed assertion here leaves only this helper: the test is marked as failed but continues
    // after its call to save().
    ASSERT_TRUE(qel::save_sync_settings(s).has_value());
  }

  // Declared before scratch_, so it is built before SetUp() changes the variable and destroyed
  // after the directory object.
  qel::testing::EnvGuard home_{"QEL_HOME"};
  qel::testing::ScratchDir scratch_;
};

// ---- load: every accept and reject rule in one table ------------------------

struct LoadCase {
  std::string_view name;
  std::string file;  // the whole settings file
  // The default record for files that must be refused, since loading has no other way to report a
  // refusal.
  SyncSettings expected;
};

// Makes GoogleTest show the row's name in failure messages instead of the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class Load : public Store, public testing::WithParamInterface<LoadCase> {};

// Loading returns a plain record and no error, so a refusal is visible only as the default. That
// is why the refused rows carry a valid field beside the bad one where they can: a partly applied
// record would differ from the default.
TEST_P(Load, ReadsTheRecordOrFallsBackToTheDefault) {
  put(GetParam().file);
  EXPECT_EQ(qel::load_sync_settings(), GetParam().expected);
}

// nested(2) is "[[]]". Inside the file's own object, nested(126) makes 127 levels, which still
// load, and nested(127) makes 128, which do not.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The comments inside split the rows into accepted forms, refused records in readable files, and
// files that are refused as a whole. The difference matters on saving: a refused record leaves the
// other keys in place, an unreadable file is replaced entirely. Counts must be written as plain
// integers, so 1.0, 1e0 and -0 are refused even though their values would fit.
const LoadCase kLoadCases[] = {
    // Accepted forms.
    {"EmptySyncObject", R"({"sync":{}})", {}},
    {"OnlyCount", R"({"sync":{"consecutive_failures":3}})", with_count(3)},
    {"CountAtMaximum", R"({"sync":{"consecutive_failures":4294967295}})", with_count(4294967295u)},
    {"FullObject",
     R"({"sync":{"state":"remind-later","remote_url":"https://example.invalid/r.git",)"
     R"("last_prompted_ts":"2025-03-01T08:05:09Z","remind_after_ts":"not a time at all","acked_ts":"",)"
     R"("consecutive_failures":4294967295,"recovered_aborts":7,"last_failure_ts":"2025-03-01T08:05:10Z",)"
     R"("last_failure_reason":"nonzero: fatal","next_retry_after_ts":"2025-03-01T08:06:10Z"}})",
     full_record()},
    {"FullArray",
     R"({"sync":["remind-later","https://example.invalid/r.git","2025-03-01T08:05:09Z","not a time at all",)"
     R"("",4294967295,7,"2025-03-01T08:05:10Z","nonzero: fatal","2025-03-01T08:06:10Z"]})",
     full_record()},
    {"ArrayShortFormTakesDefaults", R"({"sync":["failing"]})", with_state(SyncState::Failing)},
    {"EmptyArray", R"({"sync":[]})", {}},
    {"StateEnabled", R"({"sync":{"state":"enabled"}})", with_state(SyncState::Enabled)},
    {"StateDeclined", R"({"sync":{"state":"declined"}})", with_state(SyncState::Declined)},
    {"StateTaggedObject", R"({"sync":{"state":{"failing":null}}})", with_state(SyncState::Failing)},
    {"NullTextIsAbsent", R"({"sync":{"remote_url":null,"consecutive_failures":1}})", with_count(1)},
    {"UnknownKeyIgnored", R"({"sync":{"extra":[1,{"x":2}],"consecutive_failures":2}})",
     with_count(2)},
    {"DuplicateKeyLastValueWins", R"({"sync":{"consecutive_failures":1,"consecutive_failures":5}})",
     with_count(5)},
    {"DuplicateSyncLastValueWins",
     R"({"sync":{"consecutive_failures":1},"sync":{"consecutive_failures":6}})", with_count(6)},
    {"WhiteSpaceAround", " \t\r\n{\"sync\" : {\"consecutive_failures\" : 8}}\n\t \r",
     with_count(8)},
    {"OtherKeysAnyValue",
     R"({"a":[1e300,-0,0.1,"x",null,true],"sync":{"consecutive_failures":9},"z":{}})",
     with_count(9)},
    {"NestingAt127Levels", R"({"deep":)" + nested(126) + R"(,"sync":{"consecutive_failures":4}})",
     with_count(4)},
    {"UnderflowIsANumber", R"({"tiny":1e-400,"sync":{"consecutive_failures":4}})", with_count(4)},
    {"BigIntegersAreNumbers",
     R"({"big":[18446744073709551616,-9223372036854775809],"sync":{"consecutive_failures":4}})",
     with_count(4)},
    {"NonAsciiText", "{\"sync\":{\"remote_url\":\"caf\xC3\xA9 \\u00e9 \\ud83d\\ude00\"}}",
     [] {
       SyncSettings s;
       s.remote_url = "caf\xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80";
       return s;
     }()},

    // Rejected records: the whole record falls back, valid fields included.
    {"StateCapitalised", R"({"sync":{"state":"Failing","consecutive_failures":3}})", {}},
    {"StateNull", R"({"sync":{"state":null,"consecutive_failures":3}})", {}},
    {"StateUnknown", R"({"sync":{"consecutive_failures":3,"state":"on"}})", {}},
    {"StateNumber", R"({"sync":{"consecutive_failures":3,"state":1}})", {}},
    {"StateTaggedNonNull", R"({"sync":{"consecutive_failures":3,"state":{"failing":1}}})", {}},
    {"StateTaggedTwoKeys",
     R"({"sync":{"consecutive_failures":3,"state":{"failing":null,"unset":null}}})",
     {}},
    {"StateTaggedUnknown", R"({"sync":{"consecutive_failures":3,"state":{"Failing":null}}})", {}},
    {"StateTaggedEmpty", R"({"sync":{"consecutive_failures":3,"state":{}}})", {}},
    {"CountNegative", R"({"sync":{"state":"failing","consecutive_failures":-1}})", {}},
    {"CountMinusZero", R"({"sync":{"state":"failing","consecutive_failures":-0}})", {}},
    {"CountTooBig", R"({"sync":{"state":"failing","consecutive_failures":4294967296}})", {}},
    {"CountBeyond64Bits",
     R"({"sync":{"state":"failing","recovered_aborts":18446744073709551616}})",
     {}},
    {"CountWithFraction", R"({"sync":{"state":"failing","consecutive_failures":1.0}})", {}},
    {"CountWithExponent", R"({"sync":{"state":"failing","consecutive_failures":1e0}})", {}},
    {"CountNull", R"({"sync":{"state":"failing","recovered_aborts":null}})", {}},
    {"CountText", R"({"sync":{"state":"failing","recovered_aborts":"3"}})", {}},
    {"TextNumber", R"({"sync":{"state":"failing","remote_url":5}})", {}},
    {"TextBoolean", R"({"sync":{"state":"failing","acked_ts":false}})", {}},
    {"TextArray", R"({"sync":{"state":"failing","last_failure_reason":["x"]}})", {}},
    {"ArrayEleven", R"({"sync":["failing",null,null,null,null,0,0,null,null,null,null]})", {}},
    {"ArrayWrongForm", R"({"sync":["failing",5]})", {}},
    {"SyncString", R"({"sync":"failing"})", {}},
    {"SyncNumber", R"({"sync":3})", {}},
    {"SyncNull", R"({"sync":null})", {}},
    {"SyncBoolean", R"({"sync":true})", {}},

    // Unreadable files: the default record.
    {"NoSyncKey", R"({"other":{"consecutive_failures":3}})", {}},
    {"TopLevelArray", R"([{"sync":{"consecutive_failures":3}}])", {}},
    {"TopLevelString", R"("sync")", {}},
    {"Empty", "", {}},
    {"OnlyWhiteSpace", " \n", {}},
    {"StrayComma", R"({"sync":{"consecutive_failures":3},})", {}},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"sync\":{\"consecutive_failures\":3}}", {}},
    {"NotUtf8", "{\"sync\":{\"consecutive_failures\":3},\"x\":\"\xFF\"}", {}},
    {"Comment", "{\"sync\":{\"consecutive_failures\":3}} // note", {}},
    {"TextAfterValue", R"({"sync":{"consecutive_failures":3}} {})", {}},
    {"NumberBeyondDouble", R"({"x":1e400,"sync":{"consecutive_failures":3}})", {}},
    {"NegativeBeyondDouble", R"({"x":-1e400,"sync":{"consecutive_failures":3}})", {}},
    {"NestingAt128Levels",
     R"({"deep":)" + nested(127) + R"(,"sync":{"consecutive_failures":4}})",
     {}},
    {"Truncated", R"({"sync":{"consecutive_failures":3)", {}},
    {"FormFeedIsNoWhiteSpace", "\f{\"sync\":{\"consecutive_failures\":3}}", {}},
    {"LoneSurrogateEscape", R"({"sync":{"remote_url":"\ud800"}})", {}},
    {"NulAfterValue", "{\"sync\":{\"consecutive_failures\":3}}"s + '\0' + "junk", {}},
    {"RawControlInString", "{\"sync\":{\"remote_url\":\"a\tb\"}}", {}},
};
// The row's name becomes part of the test's name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Load, testing::ValuesIn(kLoadCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Store, LoadWithoutFileGivesDefaultAndWritesNothing) {
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
  // Reading must not create the settings file, a lock file or a temporary one.
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

TEST_F(Store, DeepInputIsRejectedWithoutExhaustingTheStack) {
  // Far deeper than any stack would survive if reading, freeing or writing
  // the value recursed per level.
  constexpr int kDepth = 100000;
  // On its own this record would load with a count of 3, so getting the default back shows that
  // the nesting was refused.
  const std::string record = R"({"sync":{"consecutive_failures":3},"deep":)";
  // The first text is well-formed and can fail only for its depth. The other two are never closed,
  // so the reader also has to give up on a value it has half built.
  const std::string texts[] = {
      record + std::string(kDepth, '[') + std::string(kDepth, ']') + "}",
      record + std::string(kDepth / 2, '[') + std::string(kDepth / 2, '{'),
      std::string(kDepth, '['),
  };
  for (const auto& text : texts) {
    put(text);
    EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
    // Saving has to read the deep file again to look for keys to keep; finding none it can use, it
    // writes the bare record and moves the old bytes to the backup.
    save();
    EXPECT_EQ(saved(), kDefaultFile);
    // Each round must replace the backup of the round before, as the three texts differ.
    EXPECT_EQ(read_all(backup()), text);
  }
}

TEST_F(Store, DirectoryInPlaceOfTheFileLoadsDefault) {
  // A directory cannot be read as a file, and that failure too has to end in the default record.
  fs::create_directory(file());
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
}

// ---- save: the layout byte for byte -----------------------------------------

TEST_F(Store, DefaultRecordIntoEmptyDirectoryIsTheFourteenLines) {
  // There is no earlier file to merge with, so the record stands alone in the output.
  save();
  EXPECT_EQ(saved(), kDefaultFile);
}

TEST_F(Store, FullRecordLayout) {
  save(full_record());
  // Written out in full instead of being derived from kDefaultFile, so that a mistake common to
  // all fields cannot hide.
  EXPECT_EQ(saved(),
            "{\n"
            "  \"sync\": {\n"
            "    \"state\": \"remind-later\",\n"
            "    \"remote_url\": \"https://example.invalid/r.git\",\n"
            "    \"last_prompted_ts\": \"2025-03-01T08:05:09Z\",\n"
            "    \"remind_after_ts\": \"not a time at all\",\n"
            "    \"acked_ts\": \"\",\n"
            "    \"consecutive_failures\": 4294967295,\n"
            "    \"recovered_aborts\": 7,\n"
            "    \"last_failure_ts\": \"2025-03-01T08:05:10Z\",\n"
            "    \"last_failure_reason\": \"nonzero: fatal\",\n"
            "    \"next_retry_after_ts\": \"2025-03-01T08:06:10Z\"\n"
            "  }\n"
            "}");
  // Reading the same file back ties the written names and forms to those that the reader accepts.
  EXPECT_EQ(qel::load_sync_settings(), full_record());
}

TEST_F(Store, EveryStateRoundTrips) {
  // A new state has to be added here by hand; nothing makes the list complete by itself. Each save
  // overwrites the state of the round before.
  for (auto state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                     SyncState::RemindLater, SyncState::Failing}) {
    save(with_state(state));
    EXPECT_EQ(qel::load_sync_settings().state, state);
  }
  // Failing comes last in the list above, so it is the state still in the file.
  EXPECT_NE(saved().find("\"state\": \"failing\""), std::string::npos);
}

// Pairs a text in memory with its JSON form, quotes included, so that escaping is checked
// separately from reading back.
struct TextCase {
  std::string_view name;
  std::string text;
  std::string_view written;  // the JSON string as it appears in the file
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextRoundTrip : public Store, public testing::WithParamInterface<TextCase> {};

TEST_P(TextRoundTrip, IsEscapedExactlyAndLoadsBackEqual) {
  SyncSettings s;
  s.last_failure_reason = GetParam().text;
  save(s);
  // The comma and line end pin where the value stops: without them extra characters after it could
  // go unnoticed. They are there because another field follows this one.
  EXPECT_NE(saved().find("\"last_failure_reason\": " + std::string(GetParam().written) + ",\n"),
            std::string::npos)
      << saved();
  EXPECT_EQ(qel::load_sync_settings(), s);
}

const TextCase kTextCases[] = {
    {"LineFeedAndQuote", "nonzero: fatal: \"x\"\nnext", R"("nonzero: fatal: \"x\"\nnext")"},
    {"Backslash", "a\\b", R"("a\\b")"},
    {"ShortEscapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"OtherControls", "\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
    {"SlashAndDelUnescaped", "a/b\x7f", "\"a/b\x7f\""},
    {"NonAsciiUnescaped", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"Empty", "", R"("")"},
};
INSTANTIATE_TEST_SUITE_P(Table, TextRoundTrip, testing::ValuesIn(kTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- save: the rest of the file ---------------------------------------------

// An object of 40 keys in which "k2" and "k30" come again at the end: past
// the first few keys, where a look along the object gives way to an index.
std::string many_keys_with_duplicates() {
  std::string text = R"({"o":{)";
  // Each of the 40 members ends in a comma, so the repeated keys can follow directly.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The last three braces close the value of "k30", the object "o" and the file.
  return text + R"("k2":"last","k30":{"x":[]}}})";
}

std::string many_keys_merged() {
  std::string text = "{\n  \"o\": {\n";
  for (int i = 0; i < 40; ++i) {
    // A repeated key keeps its first place and takes its last value: "k2" stays third but holds
    // "last" instead of 2, and "k30" holds the object instead of 30.
    const std::string value = i == 2    ? "\"last\""
                              : i == 30 ? "{\n      \"x\": []\n    }"
                                        : std::to_string(i);
    // The last key, i = 39, takes no comma, since the repeats at the end of the input add no
    // members of their own.
    text += "    \"k" + std::to_string(i) + "\": " + value + (i < 39 ? ",\n" : "\n");
  }
  return text + "  },\n" + default_sync_entry() + "\n}";
}

struct MergeCase {
  std::string_view name;
  std::string before;  // the previous file
  std::string after;   // the file after saving the default record
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merge : public Store, public testing::WithParamInterface<MergeCase> {};

// Each row is a readable file whose record is either absent or acceptable. Nothing is lost by
// rewriting such a file, hence the check that no backup appears.
TEST_P(Merge, KeepsOtherKeysAtTheirPlace) {
  put(GetParam().before);
  save();
  EXPECT_EQ(saved(), GetParam().after);
  EXPECT_FALSE(fs::exists(backup()));
}

// A missing "sync" goes to the end, an existing one is replaced where it stands. Numbers keep
// their kind: 18446744073709551615 is 2^64 - 1 and stays an integer, while one more becomes the
// double 1.8446744073709552e+19. A double keeps a fraction or an exponent, so 1.0 is not shortened
// to 1, and -0 comes out as -0.0.
const MergeCase kMergeCases[] = {
    {"SyncAppendedLast", R"({"b":1,"a":2})",
     "{\n  \"b\": 1,\n  \"a\": 2,\n" + default_sync_entry() + "\n}"},
    {"SyncKeepsItsPlace", R"({"a":1,"sync":{"state":"failing","junk":1},"z":[]})",
     "{\n  \"a\": 1,\n" + default_sync_entry() + ",\n  \"z\": []\n}"},
    {"EmptyObjectFile", "{}", "{\n" + default_sync_entry() + "\n}"},
    {"NestedLayoutAndOrder", R"({"o":{"z":{"y":[1,[2,{}],{"b":null,"a":true}]},"a":false}})",
     "{\n"
     "  \"o\": {\n"
     "    \"z\": {\n"
     "      \"y\": [\n"
     "        1,\n"
     "        [\n"
     "          2,\n"
     "          {}\n"
     "        ],\n"
     "        {\n"
     "          \"b\": null,\n"
     "          \"a\": true\n"
     "        }\n"
     "      ]\n"
     "    },\n"
     "    \"a\": false\n"
     "  },\n" +
         default_sync_entry() + "\n}"},
    {"Integers", R"({"n":[18446744073709551615,-9223372036854775808,-1,0]})",
     "{\n  \"n\": [\n    18446744073709551615,\n    -9223372036854775808,\n    -1,\n    0\n  ],\n" +
         default_sync_entry() + "\n}"},
    {"Doubles", R"({"d":[0.1,1e300,-0.0,-0,1.0,2.5E-3]})",
     "{\n  \"d\": [\n    0.1,\n    1e+300,\n    -0.0,\n    -0.0,\n    1.0,\n    0.0025\n  ],\n" +
         default_sync_entry() + "\n}"},
    {"IntegersBeyond64BitsBecomeDoubles", R"({"d":[18446744073709551616,-9223372036854775809]})",
     "{\n  \"d\": [\n    1.8446744073709552e+19,\n    -9.223372036854776e+18\n  ],\n" +
         default_sync_entry() + "\n}"},
    {"StringEscapesRewritten", R"({"s":"\u00e9\/\u001F\u007f\"\\\t"})",
     "{\n  \"s\": \"\xC3\xA9/\\u001f\x7f\\\"\\\\\\t\",\n" + default_sync_entry() + "\n}"},
    {"DuplicateKeyFirstPlaceLastValue", R"({"a":1,"b":2,"a":{"x":3}})",
     "{\n  \"a\": {\n    \"x\": 3\n  },\n  \"b\": 2,\n" + default_sync_entry() + "\n}"},
    {"DuplicateKeysInALargeObject", many_keys_with_duplicates(), many_keys_merged()},
    {"OldLayoutIgnored", "{\n\t\"k\" :\r\n\"v\"   }",
     "{\n  \"k\": \"v\",\n" + default_sync_entry() + "\n}"},
};
INSTANTIATE_TEST_SUITE_P(Table, Merge, testing::ValuesIn(kMergeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Store, DoublesReadBackToTheSameValue) {
  // Includes the edges of the format: negative zero, the smallest subnormal 5e-324 and the largest
  // finite double.
  const double values[] = {0.1,       1e300,        -0.0, 5e-324, 1.7976931348623157e308,
                           2.0 / 3.0, -123.456e-200};
  std::string array = "[";
  for (double v : values) {
    std::ostringstream text;
    // In scientific form this gives 18 significant digits, one more than the 17 that identify a
    // double, so the input text itself loses nothing.
    text.precision(17);
    text << std::scientific << v;
    // The array starts as "[", of size 1, so the first number gets no comma before it.
    array += (array.size() > 1 ? "," : "") + text.str();
  }
  put(R"({"d":)" + array + "]}");
  save();
  const auto reread = qel::json::parse_text(saved());
  ASSERT_TRUE(reread);
  const auto& d = (*reread)["d"];
  ASSERT_EQ(d.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // A negative zero written without its fraction could come back as an integer and lose its
    // sign.
    ASSERT_TRUE(d[i].is_number_float()) << i;
    // Compares bits because == takes -0.0 and 0.0 for equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d[i].get<double>()),
              std::bit_cast<std::uint64_t>(values[i]))
        << i;
  }
}

TEST_F(Store, UnreadableFileIsReplacedAndKeptAsBackup) {
  const std::string cases[] = {
      R"({"keep":1,"sync":{},})",                  // stray comma
      "\xEF\xBB\xBF{\"keep\":1}",                  // byte-order mark
      "{\"keep\":\"\xFF\"}",                       // not UTF-8
      R"([{"sync":{"consecutive_failures":3}}])",  // not an object
  };
  for (const auto& before : cases) {
    put(before);
    save();
    // Even "keep" is gone: without a readable object there are no keys to carry over, and the
    // backup is the only place where they survive.
    EXPECT_EQ(saved(), kDefaultFile);
    EXPECT_EQ(read_all(backup()), before);  // an older backup is replaced
  }
}

TEST_F(Store, RejectedRecordIsKeptAsBackupAndTheOtherKeysStay) {
  struct Case {
    std::string_view name;
    std::string before;
  };
  // In these files the outer object is readable and only the record is refused, so "a" and "z"
  // must survive around the new record while the whole old file goes to the backup.
  const Case cases[] = {
      // A record written by a newer version of the application.
      {"NewerState",
       R"({"a":1,"sync":{"state":"paused","remote_url":"https://example.invalid/r.git",)"
       R"("acked_ts":"2025-03-01T08:05:09Z","recovered_aborts":7},"z":2})"},
      {"SyncString", R"({"a":1,"sync":"failing","z":2})"},
      {"ArrayEleven", R"({"a":1,"sync":[null,null,null,null,null,0,0,null,null,null,null],"z":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.before);
    EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});  // reading stays strict
    // Saves the default over a record that loading refused: the case in which an unnoticed
    // overwrite would lose the user's settings.
    save();
    EXPECT_EQ(read_all(backup()), c.before);
    EXPECT_EQ(saved(), "{\n  \"a\": 1,\n" + default_sync_entry() + ",\n  \"z\": 2\n}");
    // A second save finds the record written by the first. Were it to make a backup again, the
    // refused record would be overwritten and lost.
    save(with_count(1));  // the record is accepted now: the backup stays as it was
    EXPECT_EQ(read_all(backup()), c.before);
    // Lets the next round start without a backup, so that it has to make its own.
    fs::remove(backup());
  }
}

TEST_F(Store, ReadableFileLeavesNoBackup) {
  put(R"({"keep":1})");
  // The first save meets a file from elsewhere and the second one its own output; neither may
  // leave a backup.
  save();
  save();
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Store, UnknownSyncKeysAreDroppedBySave) {
  put(R"({"sync":{"extra":1,"consecutive_failures":2}})");
  auto s = qel::load_sync_settings();
  save(s);
  // Inside "sync" only the known fields are written back, unlike at the top level, where Merge
  // shows that other keys are kept.
  EXPECT_EQ(saved().find("extra"), std::string::npos);
  EXPECT_EQ(qel::load_sync_settings(), with_count(2));
}

#if !defined(_WIN32)  // POSIX permissions and links
TEST_F(Store, NewFileIsOwnerOnlyAndExistingModeIsKept) {
  // The mask belongs to the whole process, so it is restored right after the save. With a mask of
  // 0 the mode seen below is the one that the save asked for.
  const auto old_mask = ::umask(0);  // a permissive umask must not widen the new file
  save();
  ::umask(old_mask);
  // Masking with perms::all leaves the set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Sets 0644, wider than the 0600 of a new file, so the next save shows whether it keeps a mode
  // that was chosen later.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  save(with_count(1));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}
#endif  // !defined(_WIN32)

TEST_F(Store, SaveLeavesNoTemporaryFiles) {
  save();
  save(full_record());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch_.path())) ++entries;
  // Only settings.json may remain: no temporary, no lock file and no backup, as both saves met
  // either no file or a readable one.
  EXPECT_EQ(entries, 1u);
}

TEST_F(Store, DirectoryInPlaceOfTheFileFailsTheSave) {
  fs::create_directory(file());
  EXPECT_FALSE(qel::save_sync_settings({}).has_value());
  EXPECT_TRUE(fs::is_directory(file()));
  // The one entry is the directory itself, so the failed save has cleaned up whatever it began to
  // write.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 1);
}

#if !defined(_WIN32)  // POSIX permissions and links
TEST_F(Store, FileWithoutReadAccessIsLeftAlone) {
  // Permission bits do not stop root, so the failure that this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put(R"({"sync":{"consecutive_failures":3}})");
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
  // Saving has to read the file to keep its other keys. When it cannot, it must fail, because
  // replacing the file would drop contents it never saw.
  const auto result = qel::save_sync_settings(full_record());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::permission_denied);
  // Access is given back only to look inside: the count of 3 proves that the file was not touched.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(qel::load_sync_settings(), with_count(3));
}
#endif  // !defined(_WIN32)

TEST_F(Store, MissingDataDirectoryIsCreated) {
  // Two levels are missing, so creating only the last one would not be enough.
  const fs::path deep = scratch_.path() / "x" / "y";
  ASSERT_TRUE(qel::platform::set_env("QEL_HOME", qel::platform::path_to_utf8(deep)));
  save();
  EXPECT_EQ(read_all(deep / "settings.json"), kDefaultFile);
}

#if !defined(_WIN32)  // POSIX permissions and links
TEST_F(Store, SymlinkedFileIsUpdatedThroughTheLink) {
  const fs::path real = scratch_.path() / "real.json";
  write_all(real, R"({"keep":1})");
  fs::create_symlink(real, file());
  save(with_count(2));
  // Replacing the path itself would turn the link into a plain file and leave real.json with old
  // contents.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(qel::load_sync_settings(), with_count(2));
  // The key comes from the link's target, so the merge has read through the link as well as
  // written through it.
  EXPECT_NE(read_all(real).find("\"keep\": 1"), std::string::npos);
}
#endif  // !defined(_WIN32)

TEST_F(Store, TextThatIsNotUtf8IsRefusedAndNothingWritten) {
  put(R"({"keep":1})");
  SyncSettings s;
  // The byte 0xFF occurs in no valid UTF-8 text.
  s.remote_url = "\xFF";
  const auto result = qel::save_sync_settings(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::illegal_byte_sequence);
  // The refusal has to come before the file is opened for writing, so the old bytes are still
  // there, layout included.
  EXPECT_EQ(saved(), R"({"keep":1})");
}

TEST_F(Store, FileOverTheSizeBoundLoadsDefaultAndIsLeftAlone) {
  // JSON allows white space after the value, so spaces can bring the file to exactly the bound
  // without changing the record.
  const std::string record = R"({"sync":{"consecutive_failures":3}})";
  // Just at the bound the record is read; one byte more and a sparse
  // terabyte are refused before anything is held.
  put(record + std::string(qel::kMaxSettingsBytes - record.size(), ' '));
  EXPECT_EQ(qel::load_sync_settings(), with_count(3));

  const std::uintmax_t sizes[] = {
    qel::kMaxSettingsBytes + 1,
#if !defined(_WIN32)  // wine makes no sparse file that large
    std::uintmax_t{1} << 40,
#endif  // !defined(_WIN32)
  };
  for (const auto size : sizes) {
    SCOPED_TRACE(size);
    put(record);
    // Growing a file this way fills it with zero bytes, which the reader would refuse anyway; it
    // is the file_too_large error below that shows the size to be the reason. On a file system
    // with sparse files the terabyte takes up hardly any space.
    fs::resize_file(file(), size);
    EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
    const auto result = qel::save_sync_settings(full_record());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::file_too_large);
    EXPECT_EQ(fs::file_size(file()), size);
    // The old file stays where it is, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(backup()));
  }
}

#if !defined(_WIN32)  // POSIX permissions and links
TEST_F(Store, BackupIsAFreshOwnerOnlyFile) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  write_all(elsewhere, "not the user's");
  const auto old_mask = ::umask(0);
  // An old backup readable by all, and one that is a link to another file.
  write_all(backup(), "old backup");
  // Leaves 0666: everything but the execute bits.
  fs::permissions(backup(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                ~fs::perms::others_exec);
  put("not json");
  save();
  // Mode 0600 shows that the backup was made anew; rewriting the old file in place would have kept
  // 0666.
  EXPECT_EQ(fs::status(backup()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_all(backup()), "not json");

  fs::remove(backup());
  // A backup written by opening this path would follow the link and overwrite the file called
  // "elsewhere".
  fs::create_symlink(elsewhere, backup());
  put("not json either");
  save();
  ::umask(old_mask);
  // The link itself has been replaced by a regular file, and the next checks show that its target
  // kept its contents.
  EXPECT_FALSE(fs::is_symlink(backup()));
  EXPECT_EQ(read_all(backup()), "not json either");
  EXPECT_EQ(read_all(elsewhere), "not the user's");
  EXPECT_EQ(fs::status(backup()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif  // !defined(_WIN32)

// ---- the leftovers of killed saves ------------------------------------------

struct SweepCase {
  std::string_view name;
  std::string_view entry;  // a file beside "settings.json" unless `directory`
  // The entry's age at the time handed to the sweep, not a real wait.
  std::chrono::seconds age;
  bool directory;
  bool removed;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class Sweep : public Store, public testing::WithParamInterface<SweepCase> {};

// The entry is created, then the sweep is told a time that lies `age` after the entry was written,
// so ages of an hour need no sleeping and no changed time stamps.
TEST_P(Sweep, RemovesOnlyStaleTemporariesOfASave) {
  using namespace std::chrono_literals;
  const auto& c = GetParam();
  const fs::path entry = scratch_.path() / c.entry;
  if (c.directory) {
    fs::create_directory(entry);
  } else {
    write_all(entry, "x");
  }
  // The clock is given: "now" is the entry's time plus its age.
  const auto written = fs::last_write_time(entry);
  put(R"({"sync":{}})");
  // With a limit of 60 s, an entry aged 61 s goes and one aged 59 s stays; exactly 60 s is left
  // unpinned.
  qel::remove_stale_temporaries(file(), written + c.age, 60s);
  EXPECT_EQ(fs::exists(entry), !c.removed);
  // The sweep is given the settings file's path only to derive names from it and must not alter
  // the file.
  EXPECT_EQ(saved(), R"({"sync":{}})");
}

using std::chrono::seconds;
// To be removed, an entry must be a regular file, older than the limit, and named after the
// settings file or its backup with ".tmp-" and at least one more character. Each row that stays
// breaks one of these conditions.
const SweepCase kSweepCases[] = {
    {"OldTemporary", "settings.json.tmp-Ab3xZ9", seconds(61), false, true},
    {"OldWindowsTemporary", "settings.json.tmp-4242-7", seconds(3600), false, true},
    {"OldBackupTemporary", "settings.json.bak.tmp-Ab3xZ9", seconds(61), false, true},
    {"YoungTemporary", "settings.json.tmp-Ab3xZ9", seconds(59), false, false},
    {"NamedLikeNoTemporary", "settings.json.tmpAb3xZ9", seconds(3600), false, false},
    {"OnlyThePrefix", "settings.json.tmp-", seconds(3600), false, false},
    {"AnotherFilesTemporary", "other.json.tmp-Ab3xZ9", seconds(3600), false, false},
    {"TheLockFile", "settings.json.lock", seconds(3600), false, false},
    {"TheBackup", "settings.json.bak", seconds(3600), false, false},
    {"DirectoryOfThatName", "settings.json.tmp-dir", seconds(3600), true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Sweep, testing::ValuesIn(kSweepCases),
                         [](const auto& row) { return std::string(row.param.name); });

#if !defined(_WIN32)  // POSIX links
TEST_F(Store, SweepLeavesALinkOfThatNameAndItsTarget) {
  using namespace std::chrono_literals;
  const fs::path target = scratch_.path() / "target";
  write_all(target, "x");
  fs::create_symlink(target, scratch_.path() / "settings.json.tmp-link");
  // A time one hour ahead makes the new link old enough, so only its being a link can save it.
  qel::remove_stale_temporaries(file(), fs::file_time_type::clock::now() + 1h, 60s);
  EXPECT_TRUE(fs::is_symlink(scratch_.path() / "settings.json.tmp-link"));
  EXPECT_TRUE(fs::exists(target));
}
#endif  // !defined(_WIN32)

// ---- the load-change-save cycle ---------------------------------------------

TEST_F(Store, CycleUsesOneDataDirectoryForLockLoadAndSave) {
  // The change moves QEL_HOME elsewhere, as another thread could between the
  // steps: the lock, the load and the save must still meet in the first one.
  const fs::path first = scratch_.path() / "first";
  const fs::path second = scratch_.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  write_all(first / "settings.json", R"({"sync":{"recovered_aborts":4}})");
  // Replaces the directory that SetUp() chose; the cycle has to settle on this one before it calls
  // the change.
  ASSERT_TRUE(qel::platform::set_env("QEL_HOME", qel::platform::path_to_utf8(first)));

  bool lock_held = false;
  const auto result = qel::update_sync_record([&](SyncSettings& s) {
    ASSERT_TRUE(qel::platform::set_env("QEL_HOME", qel::platform::path_to_utf8(second)));
    // Trying the lock without waiting, from inside the change, must fail: that proves the cycle
    // still holds it between loading and saving. The lock therefore has to exclude a second
    // attempt by the same process too.
    lock_held = !qel::platform::FileLock::acquire(first / "settings.json.lock",
                                                  std::chrono::milliseconds(0));
    ++s.recovered_aborts;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(lock_held);
  // Read by path, because QEL_HOME now names the second directory. The 4 loaded from the first one
  // plus the change gives 5.
  EXPECT_EQ(qel::load_sync_settings_from(first / "settings.json").recovered_aborts, 5u);
  // Not even a lock file may appear here, which a step that looked up QEL_HOME again would leave.
  EXPECT_TRUE(fs::is_empty(second));
}

TEST_F(Store, CycleGoesOnWithoutALockItCannotHave) {
  // Held until the end of the test, so the cycle below cannot get the lock however long it waits.
  const auto other = qel::platform::FileLock::acquire(scratch_.path() / "settings.json.lock",
                                                      std::chrono::milliseconds(0));
  ASSERT_TRUE(other);
  // After waiting 10 ms the cycle saves without the lock: recording the change counts for more
  // than exclusion.
  const auto result = qel::update_sync_record([](SyncSettings& s) { s.consecutive_failures = 2; },
                                              std::chrono::milliseconds(10));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(qel::load_sync_settings(), with_count(2));
}

TEST_F(Store, CycleSweepsStaleTemporariesOnlyUnderTheLock) {
  using namespace std::chrono_literals;
  const fs::path stale = scratch_.path() / "settings.json.tmp-Ab3xZ9";
  const fs::path young = scratch_.path() / "settings.json.tmp-Cd4yW0";
  write_all(stale, "{");
  write_all(young, "{");
  // Two minutes is past the age limit that the cycle applies, while the other file keeps its time
  // of a moment ago.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 2min);
  {
    // Without the lock some other cycle may be saving: nothing is removed.
    const auto other =
        qel::platform::FileLock::acquire(scratch_.path() / "settings.json.lock", 0ms);
    ASSERT_TRUE(other);
    // The change does nothing, but the cycle still succeeds, so the surviving file is due to the
    // missing lock and not to an early failure.
    ASSERT_TRUE(qel::update_sync_record([](SyncSettings&) {}, 10ms));
    EXPECT_TRUE(fs::exists(stale));
  }
  // The other lock went with the block above, so this cycle gets it and may sweep.
  ASSERT_TRUE(qel::update_sync_record([](SyncSettings&) {}));
  EXPECT_FALSE(fs::exists(stale));
  // Holding the lock does not lift the age limit: a fresh temporary stays.
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(Store, CycleReportsAFailedSave) {
  // Loading takes a directory here for the default record, so the cycle reaches its save, and that
  // is the step which fails.
  fs::create_directory(file());
  const auto result = qel::update_sync_record([](SyncSettings& s) { s.recovered_aborts = 1; });
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
