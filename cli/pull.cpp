// `qel pull`: the engine's one-way pull (stash, fetch, rebase), as it is: no
// commit, no push, no backoff.
#include <qel/sync.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <variant>

#include "commands.h"
#include "common/pull_limits.h"
#include "cycle.h"
#include "exit_codes.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

// What one run leaves behind for the printers and the exit code. `failure` is set for each result
// but Ok. A refusal leaves `branch` empty and `elapsed` at zero, since no pull was started, while
// `record` and `due` are filled in on every path.
struct PullOutcome {
  CycleResult result = CycleResult::Ok;
  std::string branch;
  std::optional<SyncFailure> failure;
  SyncSettings record;
  bool due = true;
  std::chrono::milliseconds elapsed{0};
};

// With `git` unset, git_message finds no text to add and failure_kind answers with the refusal's
// own name.
[[nodiscard]] SyncFailure refusal(Refusal why, const std::string& message) {
  return SyncFailure{
      .step = SyncStep::Refused, .refusal = why, .git = std::nullopt, .message = message};
}

// The pull rebases whatever HEAD is on onto origin/<branch>: it runs only on
// that branch, and only once the branch has a commit.
[[nodiscard]] std::expected<std::string, SyncFailure> checked_branch(
    const std::filesystem::path& dir, std::string_view requested) {
  // The detached case must come before the comparison, because `on_branch` is dereferenced right
  // after it. An empty `requested` accepts whatever branch HEAD is on; "main" with HEAD on "dev"
  // is refused as "HEAD is on dev, not on main".
  auto status = tree_status(dir, requested);
  if (!status) return std::unexpected(std::move(status.error()));
  const std::optional<std::string>& on_branch = status->branch;
  if (!on_branch) return std::unexpected(refusal(Refusal::NotOnBranch, "HEAD is detached"));
  const std::string& branch = *on_branch;
  if (!requested.empty() && branch != requested) {
    return std::unexpected(refusal(Refusal::NotOnBranch,
                                   "HEAD is on " + branch + ", not on " + std::string(requested)));
  }
  if (status->head.empty()) {
    return std::unexpected(refusal(Refusal::UnbornBranch, branch + " has no commit yet"));
  }
  return branch;
}

// The git error in a few words; git's own message follows it.
[[nodiscard]] std::string describe(const GitError& error) {
  if (std::holds_alternative<SpawnFailed>(error)) return "git could not be started";
  if (std::holds_alternative<Timeout>(error)) return "git ran past its time limit";
  if (const auto* io = std::get_if<Io>(&error))
    return "waiting for git failed: " + io->error.message();
  // A nonzero exit ends up here. Its stderr text is left out because git_message prints it
  // separately.
  return "git failed";
}

// The pull says that another one holds the tree with this error.
[[nodiscard]] bool is_busy(const GitError& error) {
  const auto* io = std::get_if<Io>(&error);
  // get_if gives null for the other alternatives, so the null test has to come before the error is
  // read.
  return io != nullptr && io->error == std::errc::device_or_resource_busy;
}

[[nodiscard]] PullOutcome run_pull(const PullArgs& args) {
  PullOutcome outcome;
  const auto dir = platform::path_from_utf8(args.tree.dir);
  auto branch = checked_branch(dir, args.tree.branch);
  if (branch) {
    outcome.branch = *branch;
    // The clock starts before pull_branch, so any wait for the tree lock inside it counts towards
    // the elapsed time.
    const auto started = std::chrono::steady_clock::now();
    PullLimits limits;
    limits.tree_lock_wait = to_ms(args.lock_wait_secs);
    auto pulled = pull_branch(outcome.branch, dir, limits);
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Busy has to be tested before the general failure: it is an error of the same type, and would
    // otherwise end as Failed with a different exit code.
    if (!pulled && is_busy(pulled.error())) {
      outcome.result = CycleResult::Busy;
      outcome.failure =
          SyncFailure{.step = SyncStep::Busy,
                      .refusal = Refusal::None,
                      .git = std::nullopt,
                      .message = "another sync or pull of " + args.tree.dir + " is running"};
    } else if (!pulled) {
      outcome.result = CycleResult::Failed;
      // Fetch only fills the field. pull_json overwrites the step, and print_pull builds its own
      // line without it.
      outcome.failure = SyncFailure{.step = SyncStep::Fetch,
                                    .refusal = Refusal::None,
                                    .git = pulled.error(),
                                    .message = describe(pulled.error())};
    }
  } else {
    outcome.result = CycleResult::Refused;
    outcome.failure = std::move(branch.error());
  }
  // The record is loaded once, after the pull or the refusal, and `due` is worked out from that
  // same copy, so the two agree in the output.
  outcome.record = load_sync_settings();
  outcome.due = sync_due(outcome.record, std::chrono::system_clock::now());
  return outcome;
}

// Each key is written for every result: `report` is null unless the pull succeeded, and `error` is
// null when there is no failure.
[[nodiscard]] Json pull_json(const PullOutcome& outcome) {
  Json out = Json::object();
  out["result"] = to_string(outcome.result);
  out["branch"] = outcome.branch.empty() ? Json(nullptr) : Json(outcome.branch);
  Json report = Json::object();
  report["elapsed_ms"] = outcome.elapsed.count();
  out["report"] = outcome.result == CycleResult::Ok ? report : Json(nullptr);
  Json error = nullptr;
  if (outcome.failure) {
    error = failure_json(*outcome.failure);
    // The pull does not say whether its fetch or its rebase failed.
    if (outcome.result == CycleResult::Failed) error["step"] = "pull";
  }
  out["error"] = error;
  out["record"] = record_json(outcome.record);
  out["due"] = outcome.due;
  return out;
}

void print_pull(const PullOutcome& outcome) {
  // The second test keeps the dereference below valid, whatever the result says.
  if (outcome.result == CycleResult::Ok || !outcome.failure) {
    put_line(stdout, outcome.branch + ": pulled in " + seconds_text(outcome.elapsed));
    return;
  }
  const auto& failure = *outcome.failure;
  std::string line = failure_line(outcome.branch, failure);
  // failure_line would name the step as fetch, so a failed pull gets its own wording; refused and
  // busy keep the shared one.
  if (outcome.result == CycleResult::Failed) {
    line = outcome.branch + ": pull failed: " + failure.message;
  }
  put_line(stderr, "qel: " + line);
  if (const auto git = git_message(failure); !git.empty()) put_line(stderr, git);
}

}  // namespace

// In JSON mode failures go to standard output too, so a caller tells the results apart by `result`
// or by the exit code.
int pull_command(const PullArgs& args) {
  const auto outcome = run_pull(args);
  if (args.tree.json) {
    print_json(pull_json(outcome));
  } else {
    print_pull(outcome);
  }
  switch (outcome.result) {
    case CycleResult::Ok: return kExitOk;
    case CycleResult::Refused: return kExitRefused;
    case CycleResult::Busy: return kExitTempFail;
    default: return kExitFailed;
  }
}

}  // namespace qel::cli
