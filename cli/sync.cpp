// `qel sync`: one two-way sync of a working tree, honouring the retry backoff.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "cycle.h"
#include "folders.h"
#include "options.h"
#include "platform/terminal.h"
#include "platform/watch.h"
#include "render.h"

namespace qel::cli {

namespace {

struct SyncArgs {
  TreeArgs tree;
  CycleArgs cycle;
  bool force = false;
  bool all = false;
};

/// `sync --all`: every listed folder, one after another; a missing one is
/// skipped. The first result that is not Ok is what the run comes to.
[[nodiscard]] Result run_sync_all(const SyncArgs& args, platform::Watcher& watcher, bool phases) {
  Result result = Result::Ok;
  for (const auto& entry : folder_entries()) {
    if (entry.missing) {
      put_line(stderr, "qel: " + entry.folder.path + ": missing, skipped");
      continue;
    }
    TreeArgs tree = args.tree;
    tree.dir = entry.folder.path;
    tree.branch = entry.folder.branch.value_or("");
    const auto outcome = run_cycle(watcher, tree, args.cycle, args.force, phases);
    print_sync(outcome, args.tree.json);
    if (result == Result::Ok) result = outcome.result;
    if (outcome.result == Result::Cancelled) return outcome.result;
  }
  return result;
}

[[nodiscard]] Result run_sync(const SyncArgs& args) {
  auto watcher = signal_watcher();
  if (!watcher) return Result::Failed;
  const bool phases = !args.tree.json && platform::stderr_is_terminal();
  if (args.all) return run_sync_all(args, *watcher, phases);
  const auto outcome = run_cycle(*watcher, args.tree, args.cycle, args.force, phases);
  print_sync(outcome, args.tree.json);
  return outcome.result;
}

}  // namespace

void setup_sync(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<SyncArgs>();
  auto* command =
      app.add_subcommand("sync", "Commit local changes, pull, push; honours the retry backoff");
  add_tree_options(*command, args->tree, true);
  add_cycle_options(*command, args->cycle);
  // A choice for one sync after a look at what was rewritten, never a
  // standing one for the watch.
  command->add_flag("--accept-rewrite", args->cycle.accept_rewrite,
                    "The remote branch was rewritten: keep its history, replay only this "
                    "tree's commits it never had");
  command->add_flag("--force", args->force, "Sync even while the backoff says not now");
  command->add_flag("--all", args->all, "Sync every listed folder (qel add), one after another")
      ->excludes(command->get_option("dir"))
      ->excludes(command->get_option("--branch"));
  command->callback([args, &chosen] { chosen = [args] { return run_sync(*args); }; });
}

}  // namespace qel::cli
