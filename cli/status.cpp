// `qel status`: the tree's state as git last saw it, and the sync record.
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "options.h"
#include "outcomes.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

[[nodiscard]] StatusOutcome run_status(const TreeArgs& args) {
  StatusOutcome outcome{.status = tree_status(platform::path_from_utf8(args.dir), args.branch),
                        .requested_branch = args.branch,
                        .record = {},
                        .due = true};
  if (outcome.status) {
    outcome.record = outcome.status->record;
    outcome.due = outcome.status->due;
  } else {
    outcome.record = load_sync_settings();
    outcome.due = sync_due(outcome.record, std::chrono::system_clock::now());
  }
  return outcome;
}

}  // namespace

void setup_status(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<TreeArgs>();
  auto* command =
      app.add_subcommand("status", "The tree's state and the sync record; changes nothing");
  add_tree_options(*command, *args, true);
  command->callback([args, &chosen] {
    chosen = [args] {
      const auto outcome = run_status(*args);
      print_status(outcome, args->json);
      return outcome.status ? Result::Ok : Result::Refused;
    };
  });
}

}  // namespace qel::cli
