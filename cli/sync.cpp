// `qel sync`: one two-way sync of a working tree, honouring the retry backoff.
#include <cstdio>
#include <string>

#include "commands.h"
#include "cycle.h"
#include "exit_codes.h"
#include "platform/terminal.h"
#include "platform/watch.h"

namespace qel::cli {

namespace {

// The human form: the summary on standard output; anything else on standard
// error, with git's own message and the time of the next try.
void print_sync(const CycleOutcome& outcome) {
  switch (outcome.result) {
    case CycleResult::Ok: put_line(stdout, cycle_line(outcome)); return;
    case CycleResult::Skipped:
      put_line(stderr, "qel: " + cycle_line(outcome) + ": " + retry_text(outcome.record, false));
      return;
    default: break;
  }
  put_line(stderr, "qel: " + cycle_line(outcome));
  if (!outcome.failure) return;
  if (const auto git = git_message(*outcome.failure); !git.empty()) put_line(stderr, git);
  if (outcome.result == CycleResult::Failed) {
    if (const auto retry = retry_text(outcome.record, outcome.due); !retry.empty()) {
      put_line(stderr, "qel: " + retry);
    }
  }
}

}  // namespace

int sync_command(const SyncArgs& args) {
  auto watcher = platform::Watcher::open({});
  if (!watcher) {
    put_line(stderr, "qel: cannot take over SIGINT and SIGTERM: " + watcher.error().message());
    return kExitFailed;
  }
  const bool phases = !args.tree.json && platform::stderr_is_terminal();
  const auto outcome = run_cycle(*watcher, args.tree, args.cycle, args.force, phases);
  if (args.tree.json) {
    print_json(cycle_json(outcome));
  } else {
    print_sync(outcome);
  }
  return exit_code(outcome);
}

}  // namespace qel::cli
