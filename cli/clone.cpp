// `qel clone`: the first sync into an empty or missing directory.
#include <cstdio>
#include <string>
#include <utility>

#include "commands.h"
#include "cycle.h"
#include "exit_codes.h"
#include "platform/file.h"
#include "platform/watch.h"
#include "render.h"

namespace qel::cli {

// Cancelled and Ok share an exit code, but only Ok prints the success line; the JSON result tells
// them apart.
int clone_command(const CloneArgs& args) {
  // Opened before the clone starts, because run_stoppable waits in it for the end of the work or
  // for a stop request.
  auto watcher = platform::Watcher::open({});
  if (!watcher) {
    put_line(stderr, "qel: cannot take over SIGINT and SIGTERM: " + watcher.error().message());
    return kExitFailed;
  }
  SyncOptions options;
  options.deadline = to_ms(args.timeout_secs);
  // Only fills the parameter run_stoppable requires; the value is not read afterwards.
  bool changed = false;
  const auto cloned = run_stoppable(
      *watcher,
      [&](StopToken stop) {
        // Runs on the worker thread. Capturing options by reference holds because run_stoppable
        // joins that thread before it returns.
        options.stop = std::move(stop);
        return clone_branch(args.url, args.branch, platform::path_from_utf8(args.dir), options);
      },
      changed);
  CycleResult result = CycleResult::Ok;
  if (!cloned) {
    switch (cloned.error().step) {
      case SyncStep::Refused: result = CycleResult::Refused; break;
      case SyncStep::Cancelled: result = CycleResult::Cancelled; break;
      // Every other step, Busy included, counts as Failed here and exits 1.
      default: result = CycleResult::Failed; break;
    }
  }
  if (args.json) {
    Json out = Json::object();
    out["result"] = to_string(result);
    out["branch"] = args.branch;
    out["error"] = cloned ? Json(nullptr) : failure_json(cloned.error());
    print_json(out);
  } else if (cloned) {
    put_line(stdout, args.branch + ": cloned into " + args.dir);
  } else {
    put_line(stderr, "qel: " + failure_line(args.branch, cloned.error()));
    if (const auto git = git_message(cloned.error()); !git.empty()) {
      put_line(stderr, git);
    }
  }
  switch (result) {
    case CycleResult::Ok:
    case CycleResult::Cancelled: return kExitOk;
    case CycleResult::Refused: return kExitRefused;
    default: return kExitFailed;
  }
}

}  // namespace qel::cli
