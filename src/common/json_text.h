// The settings file's JSON dialect: a strict reader and the two-space writer.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::json {

/// A parsed JSON value; objects keep their keys in the order of the text.
using Value = nlohmann::ordered_json;

/// Arrays and objects may nest this deep; one level more rejects the text.
inline constexpr std::size_t kMaxDepth = 127;

/// Parses `bytes` as one JSON text (RFC 8259) in UTF-8. Rejected (nullopt):
/// invalid UTF-8, a leading byte-order mark, nesting deeper than kMaxDepth,
/// a number beyond the double range, anything but white space around the
/// value. "-0" is held as the double -0.0; a key given twice keeps its first
/// place and its last value. Deep input costs heap, never stack.
[[nodiscard]] std::optional<Value> parse_text(std::string_view bytes);

/// Renders `value` in the settings file's layout: two-space indentation, the
/// short escapes \b \t \n \f \r, other control characters as \u00xx, all other
/// text unescaped, no final line break. Fails with illegal_byte_sequence when
/// a string is not valid UTF-8. Values from parse_text nest shallowly enough
/// for the writer's recursion.
[[nodiscard]] std::expected<std::string, std::error_code> render_text(const Value& value);

}  // namespace qel::json
