#include "common/json_text.h"

#include <new>

#include "common/text.h"

namespace qel::json {
namespace {

using DomBuilder = nlohmann::detail::json_sax_dom_parser<Value>;

/// Builds the value with nlohmann's own DOM builder and adds what the
/// settings file needs on top of it. The parser is iterative and the builder
/// keeps its stack on the heap; refusing the first container past kMaxDepth
/// stops the parse at once, so deep input never builds a deep value.
class StrictBuilder {
 public:
  explicit StrictBuilder(Value& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Value::number_integer_t value) {
    // The lexer hands every token with a minus sign here and every other
    // integer to number_unsigned, so a zero here was written "-0": keep its
    // sign as a double, or it would come back as 0.
    if (value == 0) return dom_.number_float(-0.0, "-0");
    return dom_.number_integer(value);
  }
  bool number_unsigned(Value::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Value::number_float_t value, const Value::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(Value::string_t& value) { return dom_.string(value); }
  bool binary(Value::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  // Duplicate keys need nothing here: the ordered map's operator[] finds the
  // first entry, and the builder overwrites its value in place.
  bool key(Value::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  bool enter() { return ++depth_ <= kMaxDepth; }

  DomBuilder dom_;
  std::size_t depth_ = 0;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::optional<Value> parse_text(std::string_view bytes) {
  // nlohmann skips a byte-order mark silently, and its lexer takes a NUL byte
  // for the end of the input, so "{}\0junk" would pass. Neither may occur
  // in a JSON text: a raw NUL is no white space and not allowed in strings.
  if (bytes.starts_with(kByteOrderMark) || bytes.find('\0') != std::string_view::npos ||
      !is_valid_utf8(bytes)) {
    return std::nullopt;
  }
  Value root;
  StrictBuilder builder(root);
  try {
    if (!Value::sax_parse(bytes.begin(), bytes.end(), &builder,
                          nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // A reader that never fails treats input too big to hold as unreadable.
    return std::nullopt;
  }
  return root;
}

std::expected<std::string, std::error_code> render_text(const Value& value) {
  // nlohmann's dump gives exactly this layout with indent 2 and ensure_ascii
  // off: the short escapes, \u00xx in lower case, DEL and non-ASCII as they
  // are, doubles as the shortest text that reads back to the same value
  // ("-0.0" included), and no final line break.
  try {
    return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
}

}  // namespace qel::json
