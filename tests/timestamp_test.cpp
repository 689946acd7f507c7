// Reading and writing the record's date-times.
#include <gtest/gtest.h>
#include <qel/timestamp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

TEST(Timestamp, ReadsAnyOffsetAsTheSameInstant) {
  // 08:05:09 UTC on 1 March 2025, built from calendar parts so that the expected value does not
  // depend on the parser under test.
  const sys_seconds instant = sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{8} +
                              std::chrono::minutes{5} + std::chrono::seconds{9};
  // An offset is subtracted from the local time to get UTC: 10:05:09+02:00 gives 08:05:09, and
  // 23:35:09-08:30 on 28 February runs over midnight into 1 March. The fraction .999 is dropped
  // rather than rounded up.
  for (const char* text : {"2025-03-01T08:05:09Z", "2025-03-01t08:05:09.999z",
                           "2025-03-01T10:05:09+02:00", "2025-02-28T23:35:09-08:30"}) {
    EXPECT_EQ(qel::parse_timestamp(text), instant) << text;
  }
  // The date must exist, and 2025 has no 29 February.
  EXPECT_EQ(qel::parse_timestamp("2025-02-29T00:00:00Z"), std::nullopt);
  // A blank in place of the "T" is refused, although the lower-case letters above are accepted.
  EXPECT_EQ(qel::parse_timestamp("2025-03-01 08:05:09Z"), std::nullopt);
  EXPECT_EQ(qel::format_timestamp(instant), "2025-03-01T08:05:09Z");
}

// The format has room for exactly four year digits, so an instant one second outside years 0 to
// 9999 yields nullopt instead of a longer or signed year.
TEST(Timestamp, WritesOnlyYearsOfFourDigits) {
  const sys_seconds first = sys_days{std::chrono::year{0} / 1 / 1};
  // The last second of 9999, reached from the start of year 10000.
  const sys_seconds last = sys_days{std::chrono::year{10000} / 1 / 1} - std::chrono::seconds{1};
  EXPECT_EQ(qel::format_timestamp(first), "0000-01-01T00:00:00Z");
  EXPECT_EQ(qel::format_timestamp(last), "9999-12-31T23:59:59Z");
  EXPECT_EQ(qel::format_timestamp(first - std::chrono::seconds{1}), std::nullopt);
  EXPECT_EQ(qel::format_timestamp(last + std::chrono::seconds{1}), std::nullopt);
}

// One call of add_secs_to_ts. The function returns plain text with no error value, so a refusal
// shows only as the input coming back.
struct AddSecsCase {
  std::string_view name;
  std::string_view ts;
  // Signed, as rows also go back in time.
  std::int64_t secs;
  std::string_view expected;  // the input itself where it must come back unchanged
};

void PrintTo(const AddSecsCase& c, std::ostream* out) { *out << c.name; }

// The extremes test the arithmetic itself: kMaxSecs added to an instant after 1970 no longer fits
// in 64 bits, while kMinSecs added to it fits but lies far before year 0. Both rows expect the
// input back.
constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinSecs = std::numeric_limits<std::int64_t>::min();

// Several counts are exact calendar spans. 3155760000 is 36525 days of 86400 seconds: 100 years
// with 25 leap days, as 2000 has one. 315569519999 is one second less than 10000 years of 3652425
// days in all. Second 60 is read as the start of the next minute, but 61 is refused. The year
// limit applies after conversion to UTC: 00:30 at +01:00 on the first day of year 0 falls in the
// year before, so it comes back unchanged even with 0 seconds added.
constexpr AddSecsCase kAddSecsCases[] = {
    // Readable texts, written back in UTC with whole seconds.
    {"utc_plus_zero", "2025-03-01T08:05:09Z", 0, "2025-03-01T08:05:09Z"},
    {"one_minute", "2025-03-01T08:05:09Z", 60, "2025-03-01T08:06:09Z"},
    {"the_cap", "2025-03-01T08:05:09Z", 86400, "2025-03-02T08:05:09Z"},
    {"into_the_next_year", "2025-12-31T23:59:30Z", 45, "2026-01-01T00:00:15Z"},
    {"negative_seconds", "2025-01-01T00:00:00Z", -1, "2024-12-31T23:59:59Z"},
    {"onto_a_leap_day", "2024-02-28T12:00:00Z", 86400, "2024-02-29T12:00:00Z"},
    {"past_february_in_a_common_year", "2023-02-28T12:00:00Z", 86400, "2023-03-01T12:00:00Z"},
    {"leap_day_of_a_400_year", "2000-02-29T00:00:00Z", 0, "2000-02-29T00:00:00Z"},
    {"a_century_later", "2000-01-01T00:00:00Z", 3155760000, "2100-01-01T00:00:00Z"},
    {"positive_offset", "2025-03-01T08:05:09+02:00", 0, "2025-03-01T06:05:09Z"},
    {"negative_offset_into_the_next_day", "2025-03-01T20:00:00-05:30", 0, "2025-03-02T01:30:00Z"},
    {"offset_into_the_previous_year", "2025-01-01T00:10:00+00:11", 0, "2024-12-31T23:59:00Z"},
    {"largest_offset", "2025-03-01T00:00:00+23:59", 0, "2025-02-28T00:01:00Z"},
    {"unknown_local_offset", "2025-03-01T08:05:09-00:00", 0, "2025-03-01T08:05:09Z"},
    {"fraction_dropped", "2025-03-01T08:05:09.999999999999Z", 1, "2025-03-01T08:05:10Z"},
    {"fraction_with_offset", "2025-03-01T08:05:09.5+01:00", 0, "2025-03-01T07:05:09Z"},
    {"lower_case_t_and_z", "2025-03-01t08:05:09z", 0, "2025-03-01T08:05:09Z"},
    {"leap_second_is_the_next_minute", "2016-12-31T23:59:60Z", 0, "2017-01-01T00:00:00Z"},
    {"leap_second_with_offset", "2016-12-31T18:59:60-05:00", 1, "2017-01-01T00:00:01Z"},
    {"first_writable_second", "0000-01-01T00:00:00Z", 0, "0000-01-01T00:00:00Z"},
    {"last_writable_second", "9999-12-31T23:59:59Z", 0, "9999-12-31T23:59:59Z"},
    {"whole_writable_range", "0000-01-01T00:00:00Z", 315569519999, "9999-12-31T23:59:59Z"},
    // Unreadable texts come back unchanged.
    {"empty", "", 60, ""},
    {"words", "not a time", 60, "not a time"},
    {"date_only", "2025-03-01", 60, "2025-03-01"},
    {"no_seconds", "2025-03-01T08:05Z", 60, "2025-03-01T08:05Z"},
    {"no_offset", "2025-03-01T08:05:09", 60, "2025-03-01T08:05:09"},
    {"space_for_t", "2025-03-01 08:05:09Z", 60, "2025-03-01 08:05:09Z"},
    {"short_month", "2025-3-01T08:05:09Z", 60, "2025-3-01T08:05:09Z"},
    {"extended_year", "+2025-03-01T08:05:09Z", 60, "+2025-03-01T08:05:09Z"},
    {"month_13", "2025-13-01T00:00:00Z", 60, "2025-13-01T00:00:00Z"},
    {"month_0", "2025-00-10T00:00:00Z", 60, "2025-00-10T00:00:00Z"},
    {"day_0", "2025-01-00T00:00:00Z", 60, "2025-01-00T00:00:00Z"},
    {"april_31", "2025-04-31T00:00:00Z", 60, "2025-04-31T00:00:00Z"},
    {"february_29_common_year", "2023-02-29T00:00:00Z", 60, "2023-02-29T00:00:00Z"},
    {"february_29_1900", "1900-02-29T00:00:00Z", 60, "1900-02-29T00:00:00Z"},
    {"hour_24", "2025-03-01T24:00:00Z", 60, "2025-03-01T24:00:00Z"},
    {"minute_60", "2025-03-01T23:60:00Z", 60, "2025-03-01T23:60:00Z"},
    {"second_61", "2025-03-01T23:59:61Z", 60, "2025-03-01T23:59:61Z"},
    {"empty_fraction", "2025-03-01T08:05:09.Z", 60, "2025-03-01T08:05:09.Z"},
    {"comma_fraction", "2025-03-01T08:05:09,5Z", 60, "2025-03-01T08:05:09,5Z"},
    {"offset_hour_24", "2025-03-01T08:05:09+24:00", 60, "2025-03-01T08:05:09+24:00"},
    {"offset_minute_60", "2025-03-01T08:05:09+05:60", 60, "2025-03-01T08:05:09+05:60"},
    {"offset_without_colon", "2025-03-01T08:05:09+0500", 60, "2025-03-01T08:05:09+0500"},
    {"offset_hours_only", "2025-03-01T08:05:09+05", 60, "2025-03-01T08:05:09+05"},
    {"trailing_blank", "2025-03-01T08:05:09Z ", 60, "2025-03-01T08:05:09Z "},
    {"leading_blank", " 2025-03-01T08:05:09Z", 60, " 2025-03-01T08:05:09Z"},
    {"two_offsets", "2025-03-01T08:05:09Z+01:00", 60, "2025-03-01T08:05:09Z+01:00"},
    // Results outside the four-digit years are not written.
    {"past_year_9999", "9999-12-31T23:59:59Z", 1, "9999-12-31T23:59:59Z"},
    {"before_year_0", "0000-01-01T00:00:00Z", -1, "0000-01-01T00:00:00Z"},
    {"offset_before_year_0", "0000-01-01T00:30:00+01:00", 0, "0000-01-01T00:30:00+01:00"},
    {"offset_past_year_9999", "9999-12-31T23:30:00-01:00", 0, "9999-12-31T23:30:00-01:00"},
    {"largest_count", "2025-03-01T08:05:09Z", kMaxSecs, "2025-03-01T08:05:09Z"},
    {"smallest_count", "2025-03-01T08:05:09Z", kMinSecs, "2025-03-01T08:05:09Z"},
};

// Adds nothing to the base class; it gives the suite its name and its parameter type.
class AddSecsToTs : public ::testing::TestWithParam<AddSecsCase> {};

TEST_P(AddSecsToTs, GivesUtcTextOrTheInputUnchanged) {
  const AddSecsCase& c = GetParam();
  // The message gives the call's two arguments, since the row's name alone does not show them.
  EXPECT_EQ(qel::add_secs_to_ts(c.ts, c.secs), c.expected)
      << "input \"" << c.ts << "\" + " << c.secs;
}

// The names become test suffixes, which is why the rows use underscores instead of blanks.
INSTANTIATE_TEST_SUITE_P(Timestamps, AddSecsToTs, ::testing::ValuesIn(kAddSecsCases),
                         [](const auto& row) { return std::string(row.param.name); });

/// True for "YYYY-MM-DDThh:mm:ssZ" with digits where the pattern has them.
bool has_timestamp_shape(std::string_view ts) {
  // A "d" stands for one digit and every other character for itself, so "T" and "Z" must be upper
  // case here.
  constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths are settled first, because the loop indexes both strings with the same position.
  if (ts.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    // A plain range check is also well defined for negative char values, which std::isdigit does
    // not accept.
    const bool digit = ts[i] >= '0' && ts[i] <= '9';
    // The conditional picks the test for this position: a digit where the pattern has "d",
    // otherwise the exact character. Only the layout is checked, so a month of 99 would pass.
    if (kPattern[i] == 'd' ? !digit : ts[i] != kPattern[i]) return false;
  }
  return true;
}

// Uses the real clock, so it checks layout and order instead of a fixed value.
TEST(NowTs, IsAWholeSecondUtcTimestampThatReadsBack) {
  const std::string first = qel::now_ts();
  const std::string second = qel::now_ts();
  EXPECT_TRUE(has_timestamp_shape(first)) << first;
  EXPECT_EQ(qel::add_secs_to_ts(first, 0), first);
  EXPECT_LE(first, second);  // same layout, so text order is time order
  // Compared as text, which works because the fields have fixed widths and run from year to
  // second. A machine whose clock is set before 2024 fails here.
  EXPECT_GE(first, "2024-01-01T00:00:00Z");
}

}  // namespace
