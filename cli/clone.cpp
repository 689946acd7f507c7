// `qel clone`: the first sync into an empty or missing directory.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands.h"
#include "cycle.h"
#include "platform/file.h"
#include "platform/terminal.h"
#include "platform/watch.h"
#include "progress.h"
#include "render.h"
#include "usage.h"

namespace qel::cli {

namespace {

struct CloneArgs {
  std::string url, dir;
  std::string branch;  // empty: the remote's default branch
  // The default when --timeout is not given; the option's help text repeats the number, so change
  // both together.
  double timeout_secs = 1800;
  bool json = false;
};

// Runs clone_branch on the worker thread of run_stoppable, so that a stop signal can cancel it,
// then prints one outcome for success and failure alike. The exception is a missing watcher: that
// returns before any outcome is printed, even with --json.
[[nodiscard]] Result run_clone(const CloneArgs& args) {
  auto watcher = signal_watcher();
  if (!watcher) return Result::Failed;
  SyncOptions options;
  options.deadline = to_ms(args.timeout_secs);
  // git's progress on a terminal, as git's own clone shows it; elsewhere
  // (a pipe, a log, --json) the clone stays quiet.
  std::optional<ProgressRelay> progress;
  if (!args.json && platform::stderr_is_terminal()) {
    progress.emplace(stderr);
    // The callback refers to `progress` in this frame. That holds because run_stoppable joins its
    // worker before it returns, so no piece can arrive once `progress` is reset below.
    options.on_progress = [&progress](std::string_view piece) { (*progress)(piece); };
  }
  bool changed = false;
  auto cloned = run_stoppable(
      *watcher,
      [&](StopToken stop) {
        // The token exists only once run_stoppable has made its stop source, so it is put into the
        // options here, on the worker, just before the clone starts.
        options.stop = std::move(stop);
        return clone_branch(args.url, args.branch, platform::path_from_utf8(args.dir), options);
      },
      changed);
  progress.reset();  // its last line ended before the outcome's
  // Starts with the branch as requested, so a failed clone reports that name, which is empty when
  // none was given; a successful one replaces it with the name clone_branch returned.
  CloneOutcome outcome{.result = Result::Ok, .branch = args.branch, .dir = args.dir, .failure = {}};
  if (cloned) outcome.branch = *cloned;
  if (!cloned) {
    outcome.result = result_of(cloned.error());
    outcome.failure = std::move(cloned.error());
  }
  print_clone(outcome, args.json);
  return outcome.result;
}

}  // namespace

void setup_clone(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<CloneArgs>();
  auto* command = app.add_subcommand("clone", "The first sync: clone URL into an empty DIR");
  command->add_option("url", args->url, "The remote repository")->type_name("URL")->required();
  command->add_option("dir", args->dir, "A missing or empty directory")
      ->type_name("DIR")
      ->required();
  command
      ->add_option("--branch", args->branch,
                   "The branch to check out (the remote's default; main when the remote is empty)")
      ->type_name("NAME");
  // The range keeps to_ms above zero: 0.001 s becomes 1 ms. The upper end is seven days.
  command->add_option("--timeout", args->timeout_secs, "Seconds the clone may take (1800)")
      ->type_name("SECS")
      ->check(seconds_between(0.001, 604800.0));
  command->add_flag("--json", args->json, "One JSON object on standard output");
  command->callback([args, &chosen] { chosen = [args] { return run_clone(*args); }; });
}

}  // namespace qel::cli
