// RFC 3339 date-times: read with any offset, written in UTC with whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

/// The current UTC time as "YYYY-MM-DDThh:mm:ssZ".
[[nodiscard]] std::string now_ts();

/// `ts` (any RFC 3339 date-time) plus `secs`, as a UTC timestamp text;
/// `ts` unchanged when it cannot be read.
[[nodiscard]] std::string add_secs_to_ts(std::string_view ts, std::int64_t secs);

/// Reads an RFC 3339 date-time (full-date "T" full-time, "T" and "Z" in
/// either case, any fraction, "Z" or a numeric offset) as an instant; the
/// fraction is dropped. A leap second (second 60) is read as the first second
/// of the next minute, since the system clock counts no leap seconds.
/// nullopt when the text is no such date-time.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_timestamp(
    std::string_view text) noexcept;

/// "YYYY-MM-DDThh:mm:ssZ" for an instant within the years 0000 to 9999;
/// nullopt outside them, where four digits cannot name the year.
[[nodiscard]] std::optional<std::string> format_timestamp(std::chrono::sys_seconds instant);

}  // namespace qel
