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

// Null means the count is not known, which differs from 0, where there is nothing to be ahead or
// behind by.
[[nodiscard]] Json optional_count(const std::optional<std::uint32_t>& count) {
  return count ? Json(*count) : Json(nullptr);
}

// Exactly one of `status` and `error` is filled and the other is null; `record` and `due` are
// there in both cases.
[[nodiscard]] Json status_json(const std::expected<TreeStatus, SyncFailure>& status) {
  Json out = Json::object();
  out["result"] = status ? "ok" : "refused";
  Json tree = nullptr;
  if (status) {
    tree = Json::object();
    const std::optional<std::string>& branch = status->branch;
    tree["branch"] = branch ? Json(*branch) : Json(nullptr);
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
  // A successful status brings its own record and due flag. After an error they are worked out
  // here, both from one loaded record.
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
  const auto say = [](const std::string& line) { put_line(stdout, line); };
  say("branch: " + (status.branch ? branch : std::string("(detached HEAD)")));
  say("head: " + (status.head.empty() ? std::string("(no commit yet)") : status.head));
  // Both counts must be present before either is dereferenced; if one is missing, neither is
  // shown.
  if (status.ahead && status.behind) {
    say("origin/" + branch + ": " + std::to_string(*status.ahead) + " ahead, " +
        std::to_string(*status.behind) + " behind (as last fetched)");
  } else {
    say("origin/" + branch + ": not fetched yet");
  }
  say("changes: " + plural(status.changed_files, "changed file", "changed files") + ", " +
      plural(status.untracked_files, "untracked file", "untracked files"));
  say(std::string("rebase: ") + (status.rebase_in_progress ? "in progress" : "none"));
  say("stash: " + plural(status.stash_entries, "entry", "entries"));
  const auto& record = status.record;
  say("state: " + std::string(state_name(record.state)));
  // Either field alone is enough to report a failure, and a missing time shows as "?". The reason
  // may span several lines, so it is folded: without a time, "timeout" after 2 failures reads
  // "last failure: ? timeout (2 in a row)".
  if (record.last_failure_ts || record.last_failure_reason) {
    say("last failure: " + record.last_failure_ts.value_or("?") + " " +
        one_line(record.last_failure_reason.value_or("")) + " (" +
        std::to_string(record.consecutive_failures) + " in a row)");
  } else {
    say("last failure: none");
  }
  // retry_text returns an empty string exactly when the sync is due, so emptiness serves as the
  // test here.
  const auto retry = retry_text(record, status.due);
  say("next sync: " + (retry.empty() ? std::string("due now") : retry));
}

}  // namespace

// The exit code follows only whether the status could be read: a record in state "failing" still
// exits with kExitOk. The error line uses the requested branch, since no status means no branch
// was reported, and an empty request leaves the prefix out.
int status_command(const TreeArgs& args) {
  const auto status = tree_status(platform::path_from_utf8(args.dir), args.branch);
  if (args.json) {
    print_json(status_json(status));
  } else if (status) {
    print_status(*status);
  } else {
    put_line(stderr, "qel: " + failure_line(args.branch, status.error()));
  }
  return status ? kExitOk : kExitRefused;
}

}  // namespace qel::cli
