#include "common/json_text.h"

#include <cstddef>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"

namespace qel::json {
namespace {

/// Builds the value from the parser's events, on nlohmann's public SAX
/// interface, adding what the settings file needs. The parser is iterative
/// and the open containers are kept on the heap; refusing the first container
/// past kMaxDepth stops the parse at once, so deep input never builds a deep
/// value. A key given twice keeps its first place and takes the last value:
/// each open object with more than a few keys has an index of them, so a key
/// costs the same however many came before it.
class StrictBuilder final : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool value) override { return put(Value(value)); }
  bool number_integer(number_integer_t value) override {
    // The lexer hands every token with a minus sign here and every other
    // integer to number_unsigned, so a zero here was written "-0": keep its
    // sign as a double, or it would come back as 0.
    if (value == 0) return put(Value(-0.0));
    return put(Value(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return put(Value(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return put(Value(value));
  }
  bool string(string_t& value) override { return put(Value(std::move(value))); }
  bool binary(binary_t& /*value*/) override { return false; }  // never in a JSON text
  bool start_object(std::size_t /*size*/) override { return open(Value::object()); }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*size*/) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Value::exception& /*error*/) override {
    return false;
  }

 private:
  // Below this many keys a look along the object beats building an index.
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Value* value;
    std::unordered_map<std::string, std::size_t> index;  // key -> position
  };

  /// Stores `value` where the parse stands: the root, the end of the open
  /// array, or under the last key of the open object. Returns where it went.
  Value* place(Value&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& array = top.value->get_ref<Value::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& object = top.value->get_ref<Value::object_t&>();
    if (auto slot = find_key(top, object); slot) {
      **slot = std::move(value);
      return *slot;
    }
    object.emplace_back(std::move(key_), std::move(value));
    if (!top.index.empty()) {
      top.index.emplace(object.back().first, object.size() - 1);
    } else if (object.size() == kIndexFrom) {
      std::size_t position = 0;
      for (const auto& entry : object) top.index.emplace(entry.first, position++);
    }
    return &object.back().second;
  }

  /// The value already held under the pending key, if the key came before.
  std::optional<Value*> find_key(Open& top, Value::object_t& object) const {
    if (!top.index.empty()) {
      const auto it = top.index.find(key_);
      if (it == top.index.end()) return std::nullopt;
      return &std::next(object.begin(), static_cast<std::ptrdiff_t>(it->second))->second;
    }
    for (auto& [name, held] : object) {
      if (name == key_) return &held;
    }
    return std::nullopt;
  }

  bool put(Value&& value) {
    (void)place(std::move(value));
    return true;
  }
  bool open(Value&& container) {
    if (open_.size() >= kMaxDepth) return false;
    Value* placed = place(std::move(container));
    open_.push_back(Open{placed, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Open> open_;
  std::string key_;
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
