// `qel sync`: one two-way sync of a working tree, honouring the retry backoff.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "cycle.h"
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
};

[[nodiscard]] Result run_sync(const SyncArgs& args) {
  auto watcher = signal_watcher();
  if (!watcher) return Result::Failed;
  const bool phases = !args.tree.json && platform::stderr_is_terminal();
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
  command->add_flag("--force", args->force, "Sync even while the backoff says not now");
  command->callback([args, &chosen] { chosen = [args] { return run_sync(*args); }; });
}

}  // namespace qel::cli
