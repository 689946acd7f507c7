// Reading and writing the record's date-times, apart from add_secs_to_ts.
#include <gtest/gtest.h>
#include <qel/timestamp.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

TEST(Timestamp, ReadsAnyOffsetAsTheSameInstant) {
  const sys_seconds instant = sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{8} +
                              std::chrono::minutes{5} + std::chrono::seconds{9};
  for (const char* text : {"2025-03-01T08:05:09Z", "2025-03-01t08:05:09.999z",
                           "2025-03-01T10:05:09+02:00", "2025-02-28T23:35:09-08:30"}) {
    EXPECT_EQ(qel::parse_timestamp(text), instant) << text;
  }
  EXPECT_EQ(qel::parse_timestamp("2025-02-29T00:00:00Z"), std::nullopt);
  EXPECT_EQ(qel::parse_timestamp("2025-03-01 08:05:09Z"), std::nullopt);
  EXPECT_EQ(qel::format_timestamp(instant), "2025-03-01T08:05:09Z");
}

TEST(Timestamp, WritesOnlyYearsOfFourDigits) {
  const sys_seconds first = sys_days{std::chrono::year{0} / 1 / 1};
  const sys_seconds last = sys_days{std::chrono::year{10000} / 1 / 1} - std::chrono::seconds{1};
  EXPECT_EQ(qel::format_timestamp(first), "0000-01-01T00:00:00Z");
  EXPECT_EQ(qel::format_timestamp(last), "9999-12-31T23:59:59Z");
  EXPECT_EQ(qel::format_timestamp(first - std::chrono::seconds{1}), std::nullopt);
  EXPECT_EQ(qel::format_timestamp(last + std::chrono::seconds{1}), std::nullopt);
}

}  // namespace
