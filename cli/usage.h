// A command line that does not parse, said as `qel` says everything: lines
// that start with "qel:", the fault first, then what to do; and the checks
// of option values whose messages name the form expected.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
class Validator;
}  // namespace CLI

namespace qel::cli {

/// Why a command line did not parse: `fault` says what is wrong, `hint`
/// what to do; neither starts with "qel: ".
struct UsageFault {
  std::string fault;
  std::string hint;
};

/// The fault of a command line that `app` refused with `error`; `app` is
/// the application with its commands, as the parse left it.
[[nodiscard]] UsageFault usage_fault(const CLI::App& app, const CLI::ParseError& error);

/// The check of an option given in seconds: a number from `low` to `high`.
/// Its message names the form expected and the value given.
[[nodiscard]] CLI::Validator seconds_between(double low, double high);

/// The word of `known` nearest to `word` when it is near enough to be what
/// was meant (a letter or two out, or swapped); nullopt otherwise.
[[nodiscard]] std::optional<std::string> nearest(std::string_view word,
                                                 std::span<const std::string> known);

/// Whether the command line asks for JSON: a "--json" before any "--".
[[nodiscard]] bool asks_for_json(std::span<const char* const> args);

}  // namespace qel::cli
