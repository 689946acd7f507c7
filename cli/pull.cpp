// `qel pull`: the engine's one-way pull (stash, fetch, rebase), as it is: no
// commit, no push, no backoff.
#include <qel/pull.h>
#include <qel/tree_status.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "commands.h"
#include "cycle.h"
#include "options.h"
#include "outcomes.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

struct PullArgs {
  TreeArgs tree;
  double lock_wait_secs = 5;
};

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

// The pull's error as the outcome the printers show.
void set_failure(PullOutcome& outcome, const std::string& dir, PullError error) {
  if (auto* kept = std::get_if<PullStashKept>(&error)) {
    outcome.kept_stash = std::move(kept->stash);
    if (!kept->failure) return;
    error = std::move(*kept->failure);
  }
  if (auto* refused = std::get_if<PullRefused>(&error)) {
    outcome.result = Result::Refused;
    outcome.failure = refusal(refused->reason, std::move(refused->message));
  } else if (std::holds_alternative<PullBusy>(error)) {
    outcome.result = Result::Busy;
    outcome.failure = SyncFailure{.step = SyncStep::Busy,
                                  .refusal = std::nullopt,
                                  .git = std::nullopt,
                                  .message = "another sync or pull of " + dir + " is running"};
  } else if (auto* git = std::get_if<GitError>(&error)) {
    outcome.result = Result::Failed;
    outcome.failure = SyncFailure{
        .step = SyncStep::Fetch, .refusal = std::nullopt, .git = *git, .message = describe(*git)};
  } else {
    outcome.result = Result::Cancelled;
    outcome.failure = SyncFailure{.step = SyncStep::Cancelled,
                                  .refusal = std::nullopt,
                                  .git = std::nullopt,
                                  .message = "the pull was cancelled"};
  }
}

[[nodiscard]] PullOutcome run_pull(const PullArgs& args) {
  PullOutcome outcome;
  const auto dir = platform::path_from_utf8(args.tree.dir);
  auto branch = checked_branch(dir, args.tree.branch);
  if (branch) {
    outcome.branch = *branch;
    const auto started = std::chrono::steady_clock::now();
    PullOptions options;
    options.lock_wait = to_ms(args.lock_wait_secs);
    options.record = RecordChoice::Folder;
    // A stop signal kills the running git and undoes a stopped rebase before
    // qel ends: no git outlives it, and the tree lock is held until then.
    // Without the watcher (said why), signals end qel the default way.
    auto watcher = signal_watcher();
    bool tree_changed = false;
    auto pulled = watcher ? run_stoppable(
                                *watcher,
                                [&](StopToken stop) {
                                  options.stop = std::move(stop);
                                  return pull_branch(outcome.branch, dir, options);
                                },
                                tree_changed)
                          : pull_branch(outcome.branch, dir, options);
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!pulled) set_failure(outcome, args.tree.dir, std::move(pulled.error()));
  } else {
    outcome.result = Result::Refused;
    outcome.failure = std::move(branch.error());
  }
  outcome.record = load_folder_record(dir);
  outcome.due = sync_due(outcome.record, std::chrono::system_clock::now());
  return outcome;
}

}  // namespace

void setup_pull(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<PullArgs>();
  auto* command = app.add_subcommand(
      "pull", "Stash local changes, fetch and rebase onto origin/<branch>; no commit, no push");
  add_tree_options(*command, args->tree, true);
  add_lock_wait(*command, args->lock_wait_secs);
  command->callback([args, &chosen] {
    chosen = [args] {
      const auto outcome = run_pull(*args);
      print_pull(outcome, args->tree.json);
      return outcome.result;
    };
  });
}

}  // namespace qel::cli
