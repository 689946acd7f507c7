// `qel status`: the tree's state as git last saw it, and the sync record.
#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "commands.h"
#include "cycle.h"
#include "folders.h"
#include "options.h"
#include "outcomes.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

[[nodiscard]] StatusOutcome run_status(const TreeArgs& args) {
  const auto dir = platform::path_from_utf8(args.dir);
  // The command's cycles record into the folder's own record, not "sync".
  SyncSettings record = load_folder_record(dir);
  auto status = tree_status(dir, args.branch, record);
  StatusOutcome outcome{.status = std::move(status),
                        .requested_branch = args.branch,
                        .record = std::move(record),
                        .due = true};
  outcome.due = sync_due(outcome.record, std::chrono::system_clock::now());
  return outcome;
}

/// `status` with no DIR outside any repository: every listed folder.
[[nodiscard]] std::vector<FolderStatus> run_folder_statuses() {
  std::vector<FolderStatus> statuses;
  for (auto& entry : folder_entries()) {
    const auto dir = platform::path_from_utf8(entry.folder.path);
    FolderStatus folder{.entry = std::move(entry),
                        .status = std::unexpected(SyncFailure{}),
                        .record = load_folder_record(dir),
                        .due = true};
    folder.due = sync_due(folder.record, std::chrono::system_clock::now());
    if (!folder.entry.missing) {
      folder.status = tree_status(dir, folder.entry.folder.branch.value_or(""), folder.record);
    }
    statuses.push_back(std::move(folder));
  }
  return statuses;
}

}  // namespace

void setup_status(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<TreeArgs>();
  auto* command =
      app.add_subcommand("status", "The tree's state and the sync record; changes nothing");
  add_tree_options(*command, *args, true);
  const auto* dir_option = command->get_option("dir");
  command->callback([args, dir_option, &chosen] {
    const bool dir_given = dir_option->count() > 0;
    chosen = [args, dir_given] {
      // Held while git runs: a stop signal waits for its (local, short)
      // commands to end, so that no git outlives qel, and then ends qel.
      const auto watcher = signal_watcher();
      const auto stopped = [&watcher] { return watcher && watcher->stop_requested(); };
      const auto outcome = run_status(*args);
      const bool no_repository =
          !outcome.status && outcome.status.error().refusal == Refusal::NotARepository;
      if (!dir_given && no_repository) {
        auto statuses = run_folder_statuses();
        if (!statuses.empty()) {
          print_folder_statuses(statuses, args->json);
          return stopped() ? Result::Cancelled : Result::Ok;
        }
      }
      print_status(outcome, args->json);
      if (stopped()) return Result::Cancelled;
      return outcome.status ? Result::Ok : Result::Refused;
    };
  });
}

}  // namespace qel::cli
