#include "common/git_text.h"

#include <cstddef>
#include <string>
#include <variant>

#include "common/text.h"

namespace qel {
namespace {

[[nodiscard]] bool stderr_has(const RunError& error, std::string_view text) {
  const auto* nonzero = std::get_if<Nonzero>(&error);
  return nonzero != nullptr && nonzero->stderr_text.find(text) != std::string::npos;
}

/// True when one line of git's standard error says that the remote repository
/// is missing, as git and hosts print it: a host's "remote: Repository ..."
/// line, "Repository not found" or "404 Not Found" at the start of a line
/// (after a "remote:", "fatal:", "error:" or "ERROR:" tag, or an HTTP status
/// line), or git's own "The requested URL returned error: 404". Only line
/// starts count, and the 404 must stand alone: a rebase quotes file names,
/// paths and commit subjects inside its lines ("could not apply 1a2b3c4...
/// Fix the 404 page"), and those must not stop the retries.
[[nodiscard]] bool names_missing_remote(std::string_view line) noexcept {
  // Trailing white space only: git indents the file names that it lists.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("remote: Repository")) return true;

  constexpr std::string_view kGitHttpError = "The requested URL returned error: 404";
  if ((line.starts_with("fatal: unable to access '") || line.starts_with("error: RPC failed; ")) &&
      line.ends_with(kGitHttpError)) {
    return true;
  }

  for (const std::string_view tag : {"remote: ", "fatal: ", "error: ", "ERROR: ", "< "}) {
    if (line.starts_with(tag)) {
      line.remove_prefix(tag.size());
      break;
    }
  }
  if (line.starts_with("Repository not found")) return true;
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 404": the status follows the version.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    line.remove_prefix(space + 1);
    return line == "404" || line.starts_with("404 ");
  }
  constexpr std::string_view kNotFound = "404 Not Found";
  if (!line.starts_with(kNotFound)) return false;
  // "404 Not Found.txt" is a file name.
  const std::string_view after = line.substr(kNotFound.size());
  return after.empty() || after == "." || after.front() == ' ' || after.front() == ':';
}

}  // namespace

bool is_remote_missing(std::string_view stderr_text) noexcept {
  return find_line(stderr_text, names_missing_remote);
}

bool says_not_a_repository(const RunError& error) {
  return stderr_has(error, "not a git repository") || stderr_has(error, "cannot change to");
}

bool says_remote_branch_missing(const RunError& error) {
  return stderr_has(error, "couldn't find remote ref");
}

bool lost_push_race(const RunError& error) {
  return stderr_has(error, "(fetch first)") || stderr_has(error, "(non-fast-forward)") ||
         (stderr_has(error, "[remote rejected]") &&
          (stderr_has(error, "but expected") || stderr_has(error, "failed to update ref")));
}

bool said_nothing(const RunError& error) {
  const auto* nonzero = std::get_if<Nonzero>(&error);
  return nonzero != nullptr && nonzero->stderr_text.empty();
}

std::string_view last_said_line(std::string_view stderr_text) {
  std::string_view said;
  for (const std::string_view line : split_lines(stderr_text)) {
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty() && !trimmed.starts_with("hint:")) said = trimmed;
  }
  return said;
}

}  // namespace qel
