#include "common/git_text.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <variant>

#include "common/text.h"

namespace qel {
namespace {

/// git's own "fatal:" lines for a repository that is not there, whole: ssh
/// and a path ("'/srv/x.git' does not appear to be a git repository", also a
/// removable drive that is not plugged in; the clone's "repository
/// '/srv/x.git' does not exist" for a path), smart HTTP's 404 ("repository
/// 'http://h/x.git/' not found") and git daemon's refusal ("remote error:
/// access denied or repository not exported: /x.git"). The quoted name is
/// the only free text, so a subject or a path never matches.
[[nodiscard]] bool git_says_missing(std::string_view line) noexcept {
  constexpr std::string_view kFatal = "fatal: ";
  if (!line.starts_with(kFatal)) return false;
  line.remove_prefix(kFatal.size());
  if (line.starts_with("remote error: access denied or repository not exported")) return true;
  if (line.size() >= 2 && line.front() == '\'' &&
      line.ends_with("' does not appear to be a git repository")) {
    return true;
  }
  return line.starts_with("repository '") &&
         (line.ends_with("' not found") || line.ends_with("' does not exist"));
}

/// One of git's or ssh's texts for a remote that turned us away.
struct TroubleText {
  std::string_view text;
  RemoteTrouble trouble;
};

// Matched inside a line that git ("fatal:", "error:") or ssh (which tags
// nothing) printed; the first found wins, so the more telling come first.
constexpr TroubleText kTroubleTexts[] = {
    {"REMOTE HOST IDENTIFICATION HAS CHANGED", RemoteTrouble::HostKey},
    {"Host key verification failed", RemoteTrouble::HostKey},
    {"could not read Username for", RemoteTrouble::Auth},
    {"could not read Password for", RemoteTrouble::Auth},
    {"Authentication failed for", RemoteTrouble::Auth},
    {"Permission denied (", RemoteTrouble::Auth},
    {"Permission denied, please try again", RemoteTrouble::Auth},
    {"The requested URL returned error: 401", RemoteTrouble::Auth},
    {"The requested URL returned error: 403", RemoteTrouble::Auth},
    {"Connection refused", RemoteTrouble::Network},
    {"Failed to connect to", RemoteTrouble::Network},    // curl, refused or unreachable
    {"Could not resolve host", RemoteTrouble::Network},  // curl; ssh says "hostname"
    {"unable to look up", RemoteTrouble::Network},       // git://
    {"Name or service not known", RemoteTrouble::Network},
    {"Network is unreachable", RemoteTrouble::Network},
    {"No route to host", RemoteTrouble::Network},
    {"Connection timed out", RemoteTrouble::Network},
    {"Operation timed out", RemoteTrouble::Network},
    {"Connection reset by peer", RemoteTrouble::Network},
    {"Connection closed by", RemoteTrouble::Network},
    {"unable to connect to", RemoteTrouble::Network},
    {"unable to access '", RemoteTrouble::Network},  // any other failure of curl's
};

// What ssh prints on its own, untagged: these lines are git's message too.
constexpr std::string_view kSshLineStarts[] = {
    "ssh: ",
    "Host key verification failed",
    "Permission denied",
    "kex_exchange_identification:",
    "Connection closed by",
    "Connection timed out during banner exchange",
};

/// Calls `found` with each line of git's standard error, trimmed, split at
/// "\n" and at the "\r" that progress meters and ssh put between lines.
template <class Found>
[[nodiscard]] bool find_said_line(std::string_view text, Found&& found) {
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = trim_white_space(text.substr(0, end));
    if (!line.empty() && found(line)) return true;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return false;
}

/// True for a line that git or ssh wrote to say why it failed, not a
/// progress line, a hint or a listing.
[[nodiscard]] bool is_said_line(std::string_view line) noexcept {
  for (const std::string_view tag : {"fatal:", "error:", "ERROR:"}) {
    if (line.starts_with(tag)) return true;
  }
  // ssh names the account it was refused for: "git@host: Permission denied (publickey)."
  if (const std::size_t colon = line.find(": Permission denied");
      colon != std::string_view::npos && line.find(' ') > colon) {
    return true;
  }
  return std::ranges::any_of(kSshLineStarts,
                             [&](std::string_view start) { return line.starts_with(start); });
}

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
  if (git_says_missing(line)) return true;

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

bool says_clone_branch_missing(const RunError& error) {
  return stderr_has(error, "not found in upstream");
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

RemoteTrouble remote_trouble(std::string_view stderr_text) noexcept {
  if (is_remote_missing(stderr_text)) return RemoteTrouble::Missing;
  RemoteTrouble found = RemoteTrouble::None;
  (void)find_said_line(stderr_text, [&](std::string_view line) {
    if (!is_said_line(line)) return false;
    for (const TroubleText& entry : kTroubleTexts) {
      if (line.find(entry.text) != std::string_view::npos) {
        found = entry.trouble;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string_view first_said_line(std::string_view stderr_text) {
  std::string_view said;
  if (find_said_line(stderr_text, [&](std::string_view line) {
        said = line;
        return is_said_line(line);
      })) {
    return said;
  }
  return last_said_line(stderr_text);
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
