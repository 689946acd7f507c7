// `qel status`: the tree's state as git last saw it, and the sync record.
#include <cstdio>
#include <string>

#include "commands.h"
#include "cycle.h"
#include "exit_codes.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

[[nodiscard]] Json optional_count(const std::optional<std::uint32_t>& count) {
  return count ? Json(*count) : Json(nullptr);
}

[[nodiscard]] Json status_json(const std::expected<TreeStatus, SyncFailure>& status) {
  Json out = Json::object();
  out["result"] = status ? "ok" : "refused";
  Json tree = nullptr;
  if (status) {
    tree = Json::object();
    tree["branch"] = status->branch ? Json(*status->branch) : Json(nullptr);
    tree["head"] = status->head.empty() ? Json(nullptr) : Json(status->head);
    tree["ahead"] = optional_count(status->ahead);
    tree["behind"] = optional_count(status->behind);
    tree["changed_files"] = status->changed_files;
    tree["untracked_files"] = status->untracked_files;
    tree["rebase_in_progress"] = status->rebase_in_progress;
    tree["stash_entries"] = status->stash_entries;
  }
  out["status"] = tree;
  out["error"] = status ? Json(nullptr) : failure_json(status.error());
  const SyncSettings record = status ? status->record : load_sync_settings();
  out["record"] = record_json(record);
  out["due"] = status ? status->due : sync_due(record, std::chrono::system_clock::now());
  return out;
}

[[nodiscard]] std::string plural(std::uint32_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void print_status(const TreeStatus& status) {
  const std::string branch = status.branch.value_or("");
  std::printf("branch: %s\n", status.branch ? branch.c_str() : "(detached HEAD)");
  std::printf("head: %s\n", status.head.empty() ? "(no commit yet)" : status.head.c_str());
  if (status.ahead && status.behind) {
    std::printf("origin/%s: %u ahead, %u behind (as last fetched)\n", branch.c_str(), *status.ahead,
                *status.behind);
  } else {
    std::printf("origin/%s: not fetched yet\n", branch.c_str());
  }
  std::printf("changes: %s, %s\n",
              plural(status.changed_files, "changed file", "changed files").c_str(),
              plural(status.untracked_files, "untracked file", "untracked files").c_str());
  std::printf("rebase: %s\n", status.rebase_in_progress ? "in progress" : "none");
  std::printf("stash: %s\n", plural(status.stash_entries, "entry", "entries").c_str());
  const auto& record = status.record;
  std::printf("state: %s\n", std::string(state_name(record.state)).c_str());
  if (record.last_failure_ts || record.last_failure_reason) {
    std::printf("last failure: %s %s (%u in a row)\n", record.last_failure_ts.value_or("?").c_str(),
                one_line(record.last_failure_reason.value_or("")).c_str(),
                record.consecutive_failures);
  } else {
    std::printf("last failure: none\n");
  }
  const auto retry = retry_text(record, status.due);
  std::printf("next sync: %s\n", retry.empty() ? "due now" : retry.c_str());
}

}  // namespace

int status_command(const TreeArgs& args) {
  const auto status = tree_status(platform::path_from_utf8(args.dir), args.branch);
  if (args.json) {
    print_json(status_json(status));
  } else if (status) {
    print_status(*status);
  } else {
    std::fprintf(stderr, "qel: %s\n", failure_line(args.branch, status.error()).c_str());
  }
  return status ? kExitOk : kExitRefused;
}

}  // namespace qel::cli
