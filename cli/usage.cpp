#include "usage.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qel::cli {

namespace {

// Edits that turn `a` into `b`: a letter inserted, removed, changed, or two
// neighbours swapped (the usual slips of typing).
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "600", "0.001": as a person writes the bound, never "6e+02".
[[nodiscard]] std::string number_text(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::array<char, 32> buffer{};
  (void)std::snprintf(buffer.data(), buffer.size(), "%g", value);
  return buffer.data();
}

// The long options that `command` takes, with their dashes.
void add_option_names(const CLI::App& command, std::vector<std::string>& names) {
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
}

// "sync: " for a fault within a command, "" for one before any.
[[nodiscard]] std::string command_prefix(const CLI::App* command) {
  return command == nullptr ? std::string() : command->get_name() + ": ";
}

[[nodiscard]] std::string where_help_is(const CLI::App* command) {
  if (command == nullptr) return "see 'qel --help'";
  return "see 'qel help " + command->get_name() + "'";
}

// The fault of words that the parse left over: an unknown option, with the
// known one nearest to it, or an operand too many.
[[nodiscard]] UsageFault extras_fault(const CLI::App& app, const CLI::App* command) {
  const auto extras = app.remaining(true);
  const auto option = std::find_if(extras.begin(), extras.end(), [](const std::string& word) {
    return word.size() > 1 && word.starts_with("-");
  });
  if (option == extras.end()) {
    const std::string word = extras.empty() ? std::string() : extras.front();
    return {command_prefix(command) + "unexpected argument '" + word + "'", where_help_is(command)};
  }
  // "--brnch=main" names the option "--brnch".
  const std::string given = option->substr(0, option->find('='));
  std::vector<std::string> known;
  add_option_names(app, known);
  if (command != nullptr) add_option_names(*command, known);
  std::string hint = where_help_is(command);
  if (const auto near = nearest(given, known))
    hint = "did you mean " + *near + "? S" + hint.substr(1);
  return {command_prefix(command) + "unknown option " + given, hint};
}

// "dir is required" names the operand as its help shows it: "DIR is required".
[[nodiscard]] std::string operand_named(const CLI::App& command, std::string text) {
  for (const CLI::Option* option : command.get_options()) {
    const std::string& name = option->get_name();
    if (option->get_lnames().empty() && text.starts_with(name + " ")) {
      return option->get_type_name() + text.substr(name.size());
    }
  }
  return text;
}

// A word where a command was expected: the command nearest to it, if any.
[[nodiscard]] UsageFault command_fault(const CLI::App& app, const std::string& word) {
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  std::string hint = "the commands are " + CLI::detail::join(commands, ", ");
  if (const auto near = nearest(word, commands)) hint = "did you mean " + *near + "?";
  return {"no command '" + word + "'", hint};
}

}  // namespace

UsageFault usage_fault(const CLI::App& app, const CLI::ParseError& error) {
  const auto parsed = app.get_subcommands();
  const CLI::App* command = parsed.empty() ? nullptr : parsed.front();
  if (command == nullptr) {
    if (const auto extra = app.remaining(); !extra.empty() && !extra.front().starts_with("-")) {
      return command_fault(app, extra.front());
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      return {"no command given", command_fault(app, "").hint};
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) return extras_fault(app, command);
  // The other faults name the option or operand themselves ("--timeout: ...",
  // "dir is required").
  std::string fault = error.what();
  if (command != nullptr) fault = operand_named(*command, std::move(fault));
  return {command_prefix(command) + fault, where_help_is(command)};
}

CLI::Validator seconds_between(double low, double high) {
  const std::string range = number_text(low) + " to " + number_text(high);
  return CLI::Validator(
      [low, high, range](const std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        const bool number = !text.empty() && end == text.c_str() + text.size() && errno == 0 &&
                            std::isfinite(value);
        if (number && value >= low && value <= high) return {};
        return "expects a number of seconds from " + range + ", not '" + text + "'";
      },
      // The help shows SECS and the default; the message, the range.
      "");
}

std::optional<std::string> nearest(std::string_view word, std::span<const std::string> known) {
  const auto bare = [](std::string_view text) {
    while (text.starts_with("-")) text.remove_prefix(1);
    return text;
  };
  const std::string_view given = bare(word);
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : known) {
    const std::size_t distance = edit_distance(given, bare(candidate));
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // Two slips at most, and fewer than half the letters: "frobnicate" means
  // none of them.
  if (!best || best_distance > 2 || 2 * best_distance >= given.size()) {
    return std::nullopt;
  }
  return best;
}

bool asks_for_json(std::span<const char* const> args) {
  for (const char* arg : args) {
    const std::string_view word(arg);
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

}  // namespace qel::cli
