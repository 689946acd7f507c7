#include "common/sync_failure.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/git_text.h"
#include "common/text.h"
#include "platform/file.h"

namespace qel {

SyncFailure refusal(Refusal why, std::string message) {
  return SyncFailure{.step = SyncStep::Refused,
                     .refusal = why,
                     .git = std::nullopt,
                     .message = std::move(message)};
}

SyncFailure not_a_working_tree(std::string_view dir_text) {
  std::string message(dir_text);
  // A mistyped path or a drive not plugged in: "not a git working tree"
  // would send the user looking for the wrong fault.
  std::error_code ec;
  const bool exists = std::filesystem::exists(platform::path_from_utf8(dir_text), ec) || ec;
  message += exists ? " is not a git working tree" : " does not exist";
  return refusal(Refusal::NotARepository, std::move(message));
}

SyncFailure git_failure(SyncStep step, GitError error, std::string_view what) {
  std::string message(what);
  if (const auto* nonzero = std::get_if<Nonzero>(&error)) {
    // git's last words other than its hints say most; the whole text stays
    // in `git`.
    if (const std::string_view said = last_said_line(nonzero->stderr_text); !said.empty()) {
      message += ": ";
      message += said;
    }
  } else if (std::holds_alternative<Timeout>(error)) {
    message += ": out of time";
  } else if (std::holds_alternative<SpawnFailed>(error)) {
    message += ": git could not be started";
  } else {
    message += ": ";
    message += debug_form(error);
  }
  return SyncFailure{.step = step,
                     .refusal = std::nullopt,
                     .git = std::move(error),
                     .message = std::move(message)};
}

SyncFailure run_failure(SyncStep step, const RunError& error, std::string_view what,
                        std::string cancelled_message) {
  std::optional<GitError> git = git_error(error);
  if (!git) {
    return SyncFailure{.step = SyncStep::Cancelled,
                       .refusal = std::nullopt,
                       .git = std::nullopt,
                       .message = std::move(cancelled_message)};
  }
  return git_failure(step, std::move(*git), what);
}

std::string_view to_string(SyncStep step) noexcept {
  switch (step) {
    case SyncStep::Refused: return "refused";
    case SyncStep::Busy: return "busy";
    case SyncStep::Recover: return "recover";
    case SyncStep::Commit: return "commit";
    case SyncStep::Fetch: return "fetch";
    case SyncStep::Rebase: return "rebase";
    case SyncStep::Push: return "push";
    case SyncStep::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string_view to_string(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::InvalidBranch: return "invalid-branch";
    case Refusal::InvalidPath: return "invalid-path";
    case Refusal::NotARepository: return "not-a-repository";
    case Refusal::UnbornBranch: return "unborn-branch";
    case Refusal::NotOnBranch: return "not-on-branch";
    case Refusal::InvalidUrl: return "invalid-url";
    case Refusal::NotEmpty: return "not-empty";
    case Refusal::NoOrigin: return "no-origin";
    case Refusal::InProgress: return "in-progress";
    case Refusal::NestedRepository: return "nested-repository";
    case Refusal::InvalidMessage: return "invalid-message";
    case Refusal::NoSuchBranch: return "no-such-branch";
  }
  return "unknown";
}

std::string debug_form(const SyncFailure& failure) {
  std::string out = concat({"SyncFailure { step: ", to_string(failure.step)});
  if (failure.refusal) {
    out += ", refusal: ";
    out += to_string(*failure.refusal);
  }
  if (failure.git) out += concat({", git: ", debug_form(*failure.git)});
  out += concat({", message: ", qel::quoted(failure.message), " }"});
  return out;
}

}  // namespace qel
