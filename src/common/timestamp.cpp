/*
 * Converts between UTC instants of whole seconds and RFC 3339 style text such as
 * "2024-05-01T10:00:00Z". Parsing walks one string_view from left to right: two small helpers each
 * take a piece off its front, and whatever remains at the end makes the text invalid. Formatting
 * covers only the years 0000 to 9999 and gives nullopt outside them. The two functions that return
 * a plain string build on these and fall back to fixed or unchanged text instead of reporting
 * failure.
 */
#include <qel/sync.h>
#include <qel/timestamp.h>

#include <cstddef>
#include <cstdint>

namespace qel {
namespace {

// The instants that a four-digit year can name: 0000-01-01T00:00:00Z up to
// 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstWritable =
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}}
        .time_since_epoch()
        .count();
// The first second of year 10000, less one, so the bound itself can still be written.
constexpr std::int64_t kLastWritable =
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}}
        .time_since_epoch()
        .count() -
    1;

/// Reads fixed-width decimal digits from the front of `text`, consuming them.
[[nodiscard]] std::optional<int> take_digits(std::string_view& text, std::size_t width) noexcept {
  if (text.size() < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Reached only when the whole width was digits, so a failed read leaves `text` as it was.
  // "0042-" with width 4 gives 42 and leaves "-".
  text.remove_prefix(width);
  return value;
}

// `accepted` is a set of which one character is taken: "Tt" matches either letter, not the pair.
[[nodiscard]] bool take_char(std::string_view& text, std::string_view accepted) noexcept {
  if (text.empty() || accepted.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) noexcept {
  const auto year = take_digits(text, 4);
  if (!year || !take_char(text, "-")) return std::nullopt;
  const auto month = take_digits(text, 2);
  if (!month || !take_char(text, "-")) return std::nullopt;
  const auto day = take_digits(text, 2);
  if (!day || !take_char(text, "Tt")) return std::nullopt;
  const auto hour = take_digits(text, 2);
  if (!hour || !take_char(text, ":")) return std::nullopt;
  const auto minute = take_digits(text, 2);
  if (!minute || !take_char(text, ":")) return std::nullopt;
  const auto second = take_digits(text, 2);
  if (!second) return std::nullopt;
  // A fraction needs at least one digit but is then dropped: "07.999Z" reads as second 7, "07.Z"
  // fails.
  if (take_char(text, ".")) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
  }
  int offset_minutes = 0;
  if (!take_char(text, "Zz")) {
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
    const int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    const auto offset_hour = take_digits(text, 2);
    if (!offset_hour || !take_char(text, ":")) return std::nullopt;
    const auto offset_minute = take_digits(text, 2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  if (!text.empty()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // The date must be checked before the sys_days conversion below, which has no specified result
  // for a day such as February 30. Second 60 is let through for leap seconds and rolls over:
  // 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const std::chrono::sys_seconds local = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                                         std::chrono::minutes{*minute} +
                                         std::chrono::seconds{*second};
  // Local time is ahead of UTC by the offset, so it is subtracted: 10:00+02:00 is 08:00Z. This can
  // leave the writable years, as 0000-01-01T00:00:00+01:00 does; format_timestamp() then refuses
  // the instant.
  return local - std::chrono::minutes{offset_minutes};
}

namespace {

// Fills from the right over a string of zeros, so 7 in width 2 gives "07". Digits beyond `width`
// would be lost and a negative value would print as zeros; callers pass values that fit.
void put_digits(std::string& out, long long value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value > 0; --i, value /= 10) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  }
  out += digits;
}

}  // namespace

std::optional<std::string> format_timestamp(std::chrono::sys_seconds instant) {
  const std::int64_t secs = instant.time_since_epoch().count();
  if (secs < kFirstWritable || secs > kLastWritable) return std::nullopt;
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 s has its midnight
  // on 1969-12-31 and 86399 s left, 23:59:59.
  const auto midnight = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date{midnight};
  const std::chrono::hh_mm_ss time{instant - midnight};
  std::string out;
  out.reserve(20);
  put_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  put_digits(out, time.hours().count(), 2);
  out += ':';
  put_digits(out, time.minutes().count(), 2);
  out += ':';
  put_digits(out, time.seconds().count(), 2);
  out += 'Z';
  return out;
}

std::string now_ts() {
  // Sub-second parts are dropped, not rounded.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The clock stays within the years 0000 to 9999.
  return format_timestamp(now).value_or("1970-01-01T00:00:00Z");
}

// Returns `ts` unchanged when it does not parse or the sum leaves the writable years. Otherwise
// the result is in UTC with "Z", even if `ts` had an offset or a fraction.
std::string add_secs_to_ts(std::string_view ts, std::int64_t secs) {
  const auto instant = parse_timestamp(ts);
  if (!instant) return std::string(ts);
  // An offset moves `base` less than a day past the writable range, so the differences below fit
  // easily in 64 bits.
  const std::int64_t base = instant->time_since_epoch().count();
  // Compared before adding, so that no sum can overflow.
  if (secs > kLastWritable - base || secs < kFirstWritable - base) return std::string(ts);
  return format_timestamp(std::chrono::sys_seconds{std::chrono::seconds{base + secs}})
      .value_or(std::string(ts));
}

}  // namespace qel
