// `qel clone`: the first sync into an empty or missing directory.
#include <cstdio>
#include <string>

#include "commands.h"
#include "cycle.h"
#include "exit_codes.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

int clone_command(const CloneArgs& args) {
  SyncOptions options;
  options.deadline = to_ms(args.timeout_secs);
  const auto cloned =
      clone_branch(args.url, args.branch, platform::path_from_utf8(args.dir), options);
  if (args.json) {
    Json out = Json::object();
    out["result"] =
        cloned ? "ok" : (cloned.error().step == SyncStep::Refused ? "refused" : "failed");
    out["branch"] = args.branch;
    out["error"] = cloned ? Json(nullptr) : failure_json(cloned.error());
    print_json(out);
  } else if (cloned) {
    std::printf("%s: cloned into %s\n", args.branch.c_str(), args.dir.c_str());
  } else {
    std::fprintf(stderr, "qel: %s\n", failure_line(args.branch, cloned.error()).c_str());
    if (const auto git = git_message(cloned.error()); !git.empty()) {
      std::fprintf(stderr, "%s\n", git.c_str());
    }
  }
  if (cloned) return kExitOk;
  return cloned.error().step == SyncStep::Refused ? kExitRefused : kExitFailed;
}

}  // namespace qel::cli
