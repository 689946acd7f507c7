// The one form of command line that the tests' sh.exe runs: a simple command
// of plain words with POSIX quoting, as git writes `git-upload-pack '<path>'`
// for a local clone, fetch or push. Anything more is refused.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

/// The words of `line`, with '...' and "..." quoting and backslash escapes
/// taken away, and a whole word "$@" replaced by `positional` (each one word).
/// Refused with the reason: an empty command, a variable, a substitution, a
/// pattern, a redirection, a pipe, a list, a comment, a leading assignment or
/// tilde, and any line end outside single quotes.
[[nodiscard]] inline std::expected<std::vector<std::string>, std::string> sh_words(
    std::string_view line, std::span<const std::string> positional) {
  constexpr std::string_view kSpecial = "|&;<>()$`*?[]#~{}!\n";
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  const auto refuse = [](std::string what) {
    return std::unexpected("not a simple command: " + std::move(what));
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return refuse("unterminated '");
      word += line.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      if (!in_word && line.substr(i).starts_with("\"$@\"") &&
          (i + 4 == line.size() || line[i + 4] == ' ' || line[i + 4] == '\t')) {
        words.insert(words.end(), positional.begin(), positional.end());
        i += 3;
        continue;
      }
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        const char d = line[j];
        if (d == '$' || d == '`') return refuse(std::string("'") + d + "' in double quotes");
        if (d == '\\' && j + 1 < line.size() &&
            std::string_view("$`\"\\").find(line[j + 1]) != std::string_view::npos) {
          ++j;
        }
        word += line[j];
      }
      if (j == line.size()) return refuse("unterminated \"");
      in_word = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 == line.size()) return refuse("'\\' at the end");
      if (line[i + 1] == '\n') return refuse("a line end");
      word += line[++i];
      in_word = true;
    } else if (kSpecial.find(c) != std::string_view::npos) {
      return refuse(c == '\n' ? std::string("a line end") : std::string("'") + c + "'");
    } else if (c == '=' && words.empty()) {
      return refuse("an assignment");
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return refuse("no command");
  return words;
}

}  // namespace qel::testing
