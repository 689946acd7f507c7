/*
 * Turns bad arguments and failed git commands into SyncFailure values with a message for people. A
 * refusal leaves `git` empty, whereas git_failure stores the whole error there, so a caller can
 * tell from that field whether there is a git error to record. The message quotes only one line of
 * what git said.
 */
#include "common/sync_checks.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/branch_name.h"
#include "common/text.h"
#include "platform/file.h"

namespace qel {

SyncFailure refusal(Refusal why, std::string message) {
  return SyncFailure{.step = SyncStep::Refused,
                     .refusal = why,
                     .git = std::nullopt,
                     .message = std::move(message)};
}

SyncFailure git_failure(SyncStep step, GitError error, std::string_view what) {
  std::string message(what);
  if (const auto* nonzero = std::get_if<Nonzero>(&error)) {
    // git's last words other than its hints say most; the whole text stays
    // in `git`.
    std::string_view rest = nonzero->stderr_text;
    // Each fitting line overwrites the one before, so the last wins: "error: a", "fatal: b",
    // "hint: c" gives "fatal: b". It stays empty when git said nothing else, and the message is
    // then `what` alone.
    std::string_view said;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = trim_white_space(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!line.empty() && !line.starts_with("hint:")) said = line;
    }
    if (!said.empty()) message += ": " + std::string(said);
  } else if (std::holds_alternative<Timeout>(error)) {
    message += ": out of time";
  } else if (std::holds_alternative<SpawnFailed>(error)) {
    message += ": git could not be started";
  } else {
    message += ": " + debug_form(error);
  }
  // `error` is moved only here, after the message is built, because the views above point into its
  // text.
  return SyncFailure{.step = step,
                     .refusal = Refusal::None,
                     .git = std::move(error),
                     .message = std::move(message)};
}

std::expected<void, SyncFailure> check_branch(std::string_view branch) {
  if (!is_valid_branch_name(branch)) {
    return std::unexpected(refusal(Refusal::InvalidBranch,
                                   "'" + std::string(branch) + "' is not a valid branch name"));
  }
  return {};
}

std::expected<void, SyncFailure> check_path(const std::filesystem::path& dir) {
  if (dir.empty() || !platform::path_is_exact_text(dir)) {
    return std::unexpected(refusal(Refusal::InvalidPath, "the path " + platform::path_to_utf8(dir) +
                                                             " cannot be handed to git exactly"));
  }
  return {};
}

// Matches git's English wording; "cannot change to" is its complaint when the directory of "-C"
// cannot be entered. A timeout or a failed start gives false, since neither says anything about
// the directory.
bool says_not_a_repository(const GitError& error) {
  const auto* nonzero = std::get_if<Nonzero>(&error);
  return nonzero != nullptr &&
         (nonzero->stderr_text.find("not a git repository") != std::string::npos ||
          nonzero->stderr_text.find("cannot change to") != std::string::npos);
}

}  // namespace qel
