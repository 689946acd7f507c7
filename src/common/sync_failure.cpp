#include "common/sync_failure.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/git_text.h"
#include "common/remote_host.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"

namespace qel {
namespace {

/// The steps that talk to the remote; a clone's commands are all Fetch.
[[nodiscard]] bool is_transfer(SyncStep step) noexcept {
  return step == SyncStep::Fetch || step == SyncStep::Push;
}

/// What the user has to do about a transfer that `stderr_text` says failed
/// at the remote's door, to follow git's line ("; ...") or to replace it
/// (": ..."); empty when git said nothing of the kind.
[[nodiscard]] std::string advice(std::string_view stderr_text, const RemoteHost& host) {
  switch (remote_trouble(stderr_text)) {
    case RemoteTrouble::Auth:
      return "; qel never prompts: configure a credential helper (git config credential.helper "
             "...) or an ssh key";
    case RemoteTrouble::HostKey:
      if (stderr_text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos) {
        return concat({"; the host key of ", host.display("the host"),
                       " has changed: if that is expected, remove the old one with ssh-keygen -R ",
                       host.host.empty() ? "HOST" : host.host, " and connect once with ssh"});
      }
      // In place of ssh's own line, which says the same without the remedy.
      return concat({": Host key verification failed: connect once with ssh ",
                     host.host.empty() ? "HOST" : host.ssh_target(), " to accept its key"});
    case RemoteTrouble::Network:
      return concat({"; check the network and that ", host.display("the remote"), " is up"});
    case RemoteTrouble::None:
    case RemoteTrouble::Missing: break;
  }
  return {};
}

/// A transfer that git ended for want of progress: a credential prompt that
/// nobody answers looks the same as a silent host, so a configured one is
/// named.
[[nodiscard]] std::string stalled(const Timeout& timeout, const RemoteHost& host) {
  const std::string span = seconds_text(timeout.idle);
  for (const std::string_view name : {"GIT_ASKPASS", "SSH_ASKPASS"}) {
    const auto program = platform::get_env(name);
    if (program && !program->empty()) {
      return concat({": no answer for ", span, ": waited on the credential prompt (", name, "=",
                     *program, ")"});
    }
  }
  return concat({": no answer from ", host.display("the remote"), " for ", span});
}

}  // namespace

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

SyncFailure git_failure(SyncStep step, GitError error, std::string_view what,
                        const RemoteHost& host) {
  std::string message(what);
  if (const auto* nonzero = std::get_if<Nonzero>(&error)) {
    // git's first "fatal:" or "error:" line says why (what follows is often
    // a hint in disguise); the whole text stays in `git`.
    const std::string hint = is_transfer(step) ? advice(nonzero->stderr_text, host) : "";
    const std::string_view said = first_said_line(nonzero->stderr_text);
    if (!said.empty() && !hint.starts_with(": ")) {
      message += ": ";
      message += said;
    }
    message += hint;
  } else if (const auto* timeout = std::get_if<Timeout>(&error)) {
    message += timeout->no_progress ? stalled(*timeout, host) : std::string(": out of time");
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
                        std::string cancelled_message, const RemoteHost& host) {
  std::optional<GitError> git = git_error(error);
  if (!git) {
    return SyncFailure{.step = SyncStep::Cancelled,
                       .refusal = std::nullopt,
                       .git = std::nullopt,
                       .message = std::move(cancelled_message)};
  }
  return git_failure(step, std::move(*git), what, host);
}

std::string_view remote_failure_kind(const SyncFailure& failure) {
  if (!failure.git || !is_transfer(failure.step)) return {};
  if (const auto* timeout = std::get_if<Timeout>(&*failure.git)) {
    return timeout->no_progress ? "network" : "";
  }
  const auto* nonzero = std::get_if<Nonzero>(&*failure.git);
  if (nonzero == nullptr) return {};
  switch (remote_trouble(nonzero->stderr_text)) {
    case RemoteTrouble::Auth:
    case RemoteTrouble::HostKey: return "auth";
    case RemoteTrouble::Network: return "network";
    case RemoteTrouble::None:
    case RemoteTrouble::Missing: break;
  }
  return {};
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
