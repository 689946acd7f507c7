/*
 * Turns the outcome of a command into either text for a person or one JSON object. Each print
 * function picks the form: JSON goes to standard output whatever the result, while text puts a
 * success on standard output and failures, warnings and advice on standard error behind "qel:".
 * The line builders, such as report_line, failure_line and retry_text, only return strings, so
 * that a sync and a line of the watcher use the same wording. All output ends in put_line, and no
 * state is kept between calls.
 */
#include "render.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/file.h"

namespace qel::cli {

namespace {

// The result is a view into `text` and lives no longer than its owner. Blank text has to return
// early: substr would throw on a start of npos.
[[nodiscard]] std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Zero takes the plural, as in "0 changed files".
[[nodiscard]] std::string counted(std::uint32_t count, std::string_view one,
                                  std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// null keeps a count that is not known apart from a real 0.
[[nodiscard]] Json optional_count(const std::optional<std::uint32_t>& count) {
  return count ? Json(*count) : Json(nullptr);
}

[[nodiscard]] Json branch_or_null(const std::string& branch) {
  return branch.empty() ? Json(nullptr) : Json(branch);
}

// git's own words under ours, each line marked as git's: every line on
// standard error starts with "qel:", and a reader still sees git's text whole.
void put_git_lines(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case ends the loop on a last line without a newline: npos + 1 wraps to 0, so the
    // same text would be printed forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // For lines that end in CRLF, the carriage return would otherwise reach the terminal.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) put_line(stderr, "qel: git: " + std::string(line));
  }
}

// The line that says what the cycle did or why it did not, without the
// retry time: the summary, the failure or the skip.
[[nodiscard]] std::string cycle_line(const CycleOutcome& outcome) {
  // A report wins over a failure; an outcome with neither is a cycle that was skipped, and the
  // callers append the reason from retry_text.
  if (outcome.report) return report_line(outcome.branch, *outcome.report, outcome.elapsed);
  if (outcome.failure) return failure_line(outcome.branch, *outcome.failure);
  return outcome.branch + ": not syncing now";
}

// The keys are the same for every result, with null where one does not apply, so that a script can
// read them without first testing whether they exist.
[[nodiscard]] Json cycle_json(const CycleOutcome& outcome) {
  Json out = Json::object();
  out["result"] = to_string(outcome.result);
  out["branch"] = branch_or_null(outcome.branch);
  out["report"] = outcome.report ? report_json(*outcome.report, outcome.elapsed) : Json(nullptr);
  out["error"] = outcome.failure ? failure_json(*outcome.failure) : Json(nullptr);
  out["record"] = record_json(outcome.record);
  out["due"] = outcome.due;
  return out;
}

// The human form: the summary on standard output; anything else on standard
// error, with git's own message and the time of the next try.
void print_sync_text(const CycleOutcome& outcome) {
  switch (outcome.result) {
    case Result::Ok:
      put_line(stdout, cycle_line(outcome));
      // The conditional yields a vector by value, a copy or an empty one, and the range-for keeps
      // that temporary alive until the loop ends.
      for (const std::string& path :
           outcome.report ? outcome.report->skipped : std::vector<std::string>{}) {
        put_line(stderr, "qel: warning: left " + path +
                             " out of the commit: it cannot be read; make it readable or list it "
                             "in .gitignore");
      }
      // A record that could not be saved leaves the result at Ok, as the sync itself was done;
      // only this warning tells of it.
      if (outcome.report && !outcome.report->record_saved) {
        put_line(stderr, "qel: warning: cannot save the sync record " +
                             platform::path_to_utf8(settings_path()) + ": " +
                             outcome.report->record_error);
      }
      return;
    case Result::Skipped:
      // Passes false rather than outcome.due, because retry_text returns nothing for a sync that
      // is due and the line would end in a bare colon.
      put_line(stderr, "qel: " + cycle_line(outcome) + ": " + retry_text(outcome.record, false));
      return;
    default: break;
  }
  // Results other than Ok and Skipped come here. Each gets its failure line and git's text, but
  // only Failed gets a retry time.
  put_line(stderr, "qel: " + cycle_line(outcome));
  if (!outcome.failure) return;
  put_git_lines(git_message(*outcome.failure));
  if (outcome.result == Result::Failed) {
    if (const auto retry = retry_text(outcome.record, outcome.due); !retry.empty()) {
      put_line(stderr, "qel: " + retry);
    }
  }
}

[[nodiscard]] Json pull_json(const PullOutcome& outcome) {
  Json out = Json::object();
  out["result"] = to_string(outcome.result);
  out["branch"] = branch_or_null(outcome.branch);
  Json report = Json::object();
  report["elapsed_ms"] = outcome.elapsed.count();
  // The report holds the elapsed time alone, and is null unless the pull succeeded.
  out["report"] = outcome.result == Result::Ok ? report : Json(nullptr);
  Json error = nullptr;
  if (outcome.failure) {
    error = failure_json(*outcome.failure);
    // The pull does not say whether its fetch or its rebase failed.
    if (outcome.result == Result::Failed) error["step"] = "pull";
  }
  out["error"] = error;
  // Set apart from "error" because the two are independent: a pull can succeed and still leave the
  // local changes in a stash entry.
  out["kept_stash"] = outcome.kept_stash ? Json(*outcome.kept_stash) : Json(nullptr);
  out["record"] = record_json(outcome.record);
  out["due"] = outcome.due;
  return out;
}

// The changes the pull could not put back: where they are and what to do.
void print_kept_stash(const PullOutcome& outcome) {
  if (!outcome.kept_stash) return;
  put_line(stderr, "qel: your uncommitted changes are kept in " + *outcome.kept_stash +
                       ": they do not apply cleanly onto the pulled branch; run git stash pop " +
                       *outcome.kept_stash + " and settle the conflicts");
}

void print_pull_text(const PullOutcome& outcome) {
  // set_failure leaves the result at Ok when the only trouble was putting the local changes back.
  // The branch was pulled then, so the success line is printed and the stash note follows it; the
  // failure path below ends with the same note.
  if (outcome.result == Result::Ok || !outcome.failure) {
    put_line(stdout, outcome.branch + ": pulled in " + seconds_text(outcome.elapsed));
    print_kept_stash(outcome);
    return;
  }
  const auto& failure = *outcome.failure;
  std::string line = failure_line(outcome.branch, failure);
  // set_failure records every git error under the Fetch step, so failure_line would blame the
  // fetch for a failed rebase too. The line is built anew as, for example, "main: pull failed: git
  // failed".
  if (outcome.result == Result::Failed) {
    line = outcome.branch + ": pull failed: " + failure.message;
  }
  put_line(stderr, "qel: " + line);
  put_git_lines(git_message(failure));
  print_kept_stash(outcome);
}

// There is no Result in a StatusOutcome: the state was either read ("ok") or not ("refused"). The
// record and `due` are taken from the outcome rather than from the tree's status, so they are
// reported even when the tree could not be read.
[[nodiscard]] Json status_json(const StatusOutcome& outcome) {
  const auto& status = outcome.status;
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
    tree["conflict_copies"] = status->conflict_copies;
  }
  out["status"] = tree;
  out["error"] = status ? Json(nullptr) : failure_json(status.error());
  out["record"] = record_json(outcome.record);
  out["due"] = outcome.due;
  return out;
}

void print_status_text(const TreeStatus& status) {
  const std::string branch = status.branch.value_or("");
  const auto say = [](const std::string& line) { put_line(stdout, line); };
  say("branch: " + (status.branch ? branch : std::string("(detached HEAD)")));
  say("head: " + (status.head.empty() ? std::string("(no commit yet)") : status.head));
  // Both counts are needed for this line; if either is missing, the branch is shown as not
  // fetched.
  if (status.ahead && status.behind) {
    say("origin/" + branch + ": " + std::to_string(*status.ahead) + " ahead, " +
        std::to_string(*status.behind) + " behind (as last fetched)");
  } else {
    say("origin/" + branch + ": not fetched yet");
  }
  say("changes: " + counted(status.changed_files, "changed file", "changed files") + ", " +
      counted(status.untracked_files, "untracked file", "untracked files"));
  say(std::string("rebase: ") + (status.rebase_in_progress ? "in progress" : "none"));
  say("stash: " + counted(status.stash_entries, "entry", "entries"));
  if (status.conflict_copies.empty()) {
    say("conflict copies: none");
  } else {
    say("conflict copies: " +
        counted(static_cast<std::uint32_t>(status.conflict_copies.size()), "copy", "copies"));
    for (const std::string& copy : status.conflict_copies) say("  " + copy);
  }
  const auto& record = status.record;
  say("state: " + std::string(to_string(record.state)));
  // Either field is enough to show a failure. A missing time prints as "?", and one_line keeps a
  // reason of several lines from breaking the one-line-per-fact layout.
  if (record.last_failure_ts || record.last_failure_reason) {
    say("last failure: " + record.last_failure_ts.value_or("?") + " " +
        one_line(record.last_failure_reason.value_or("")) + " (" +
        std::to_string(record.consecutive_failures) + " in a row)");
  } else {
    say("last failure: none");
  }
  // An empty text from retry_text means that nothing holds the next sync back.
  const auto retry = retry_text(record, status.due);
  say("next sync: " + (retry.empty() ? std::string("due now") : retry));
}

}  // namespace

Json record_json(const SyncSettings& record) {
  // The engine's own form of the record, so that the keys and the state
  // names are the settings file's and cannot drift from it.
  return Json::parse(record_json_text(record));
}

Json failure_json(const SyncFailure& failure) {
  Json out = Json::object();
  out["step"] = to_string(failure.step);
  out["kind"] = failure_kind(failure);
  out["message"] = failure.message;
  const auto git = git_message(failure);
  // Despite the key, this is whatever git_message returns: the trimmed standard error of a git
  // that failed, or the system's error text when waiting for git failed. It is null when there is
  // neither.
  out["stderr"] = git.empty() ? Json(nullptr) : Json(git);
  return out;
}

Json report_json(const SyncReport& report, std::chrono::milliseconds elapsed) {
  Json out = Json::object();
  out["committed_files"] = report.committed_files;
  out["pulled_commits"] = report.pulled_commits;
  out["pushed_commits"] = report.pushed_commits;
  out["rounds"] = report.rounds;
  Json conflicts = Json::array();
  for (const Conflict& conflict : report.conflicts) {
    // A conflict settled without a copy stays in the array with a null "copy", so the array's
    // length is the number of conflicts.
    conflicts.push_back(Json{{"path", conflict.path},
                             {"kind", conflict.kind},
                             {"copy", conflict.copy ? Json(*conflict.copy) : Json(nullptr)}});
  }
  out["conflicts"] = std::move(conflicts);
  out["kept_on_delete"] = report.kept_on_delete;
  out["skipped"] = report.skipped;
  out["record_saved"] = report.record_saved;
  out["created_remote_branch"] = report.created_remote_branch;
  out["recovered"] = report.recovered;
  out["elapsed_ms"] = elapsed.count();
  return out;
}

// Writes by length, so the view needs no terminating zero. The flush after each line keeps
// standard output and standard error in the order written when both go to one place, and lets the
// reader of a pipe see a line at once.
void put_line(std::FILE* stream, std::string_view text) {
  // Nothing is left to tell a failed write of the output to.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

// An indent of -1 gives the compact form, and line breaks inside strings are escaped, so one value
// is exactly one line. With the default error handler, dump would throw on text that is not valid
// UTF-8.
void print_json(const Json& value) {
  // Texts from git are decoded with U+FFFD already; replace guards the rest.
  put_line(stdout, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Goes from the most telling source to the least: a refusal, busy or cancelled step names itself,
// then remote_failure_kind may recognise the failure, and only then does the bare type of the git
// error decide. A failed step that has no git error is "other".
std::string_view failure_kind(const SyncFailure& failure) {
  switch (failure.step) {
    case SyncStep::Refused:
      return failure.refusal ? to_string(*failure.refusal) : std::string_view("refused");
    case SyncStep::Busy: return "busy";
    case SyncStep::Cancelled: return "cancelled";
    default: break;
  }
  if (!failure.git) return "other";
  if (const std::string_view remote = remote_failure_kind(failure); !remote.empty()) return remote;
  // decay_t strips the const reference from the parameter's type, without which none of the
  // comparisons would match. Io has no test of its own and takes the last return, so a new
  // alternative of GitError would also be called "io" until it gets a line here.
  return std::visit(
      [](const auto& error) -> std::string_view {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, SpawnFailed>) return "spawn-failed";
        if constexpr (std::is_same_v<T, Timeout>) return "timeout";
        if constexpr (std::is_same_v<T, Nonzero>) return "nonzero";
        return "io";
      },
      *failure.git);
}

// Empty when there is no git error, and also when git could not be started or ran out of time, as
// neither case has a text from git. Callers test for empty before they add the message to a line.
std::string git_message(const SyncFailure& failure) {
  if (!failure.git) return {};
  if (const auto* nonzero = std::get_if<Nonzero>(&*failure.git)) {
    return std::string(trim(nonzero->stderr_text));
  }
  if (const auto* io = std::get_if<Io>(&*failure.git)) return io->error.message();
  return {};
}

namespace {

/// "1 conflict kept as 'todo (conflict laptop 2026-12-20 130501).md'", and the
/// paths settled without a copy (the Theirs policy) counted apart.
template <class Add>
void add_conflicts(const std::vector<Conflict>& conflicts, const Add& add) {
  std::string copies;
  std::uint32_t kept = 0;
  // Conflicts without a copy are passed over here and counted afterwards by difference. With three
  // conflicts, two of them with the copies "notes/a.md" and "b.md", the parts are "2 conflicts
  // kept as 'a.md', 'b.md'" and "1 conflict settled by this side".
  for (const Conflict& conflict : conflicts) {
    if (!conflict.copy) continue;
    const std::string_view copy = *conflict.copy;
    // The file's name alone: npos + 1 is the whole path.
    copies += std::string(kept == 0 ? "'" : ", '");
    copies += copy.substr(copy.rfind('/') + 1);
    copies += "'";
    ++kept;
  }
  if (kept > 0) add(counted(kept, "conflict", "conflicts") + " kept as " + copies);
  const auto settled = static_cast<std::uint32_t>(conflicts.size()) - kept;
  if (settled > 0) add(counted(settled, "conflict", "conflicts") + " settled by this side");
}

}  // namespace

// Names only what happened. Two committed files and one pulled commit in 1500 ms on main give
// "main: committed 2 files, pulled 1 commit in 1.5 s"; when no part was added, the middle reads
// "up to date".
std::string report_line(std::string_view branch, const SyncReport& report,
                        std::chrono::milliseconds elapsed) {
  std::string parts;
  // add_conflicts gets this same lambda, so its parts join the one comma-separated list.
  const auto add = [&parts](const std::string& part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (report.committed_files > 0)
    add("committed " + counted(report.committed_files, "file", "files"));
  if (report.pulled_commits > 0)
    add("pulled " + counted(report.pulled_commits, "commit", "commits"));
  if (report.pushed_commits > 0)
    add("pushed " + counted(report.pushed_commits, "commit", "commits"));
  if (report.created_remote_branch) add("created origin/" + std::string(branch));
  if (report.recovered) add("recovered an interrupted pull");
  if (!report.kept_on_delete.empty()) {
    add("kept " +
        counted(static_cast<std::uint32_t>(report.kept_on_delete.size()), "file", "files") +
        " deleted on the remote");
  }
  add_conflicts(report.conflicts, add);
  if (parts.empty()) parts = "up to date";
  return std::string(branch) + ": " + parts + " in " + seconds_text(elapsed);
}

// An empty branch drops the prefix, so a refusal with the message "HEAD is detached" and no branch
// reads "refused: HEAD is detached". Steps without a case of their own are named and followed by
// "failed".
std::string failure_line(std::string_view branch, const SyncFailure& failure) {
  std::string line = branch.empty() ? std::string() : std::string(branch) + ": ";
  switch (failure.step) {
    case SyncStep::Refused: line += "refused"; break;
    case SyncStep::Busy: line += "busy"; break;
    case SyncStep::Cancelled: line += "cancelled"; break;
    default: line += std::string(to_string(failure.step)) + " failed"; break;
  }
  if (!failure.message.empty()) line += ": " + failure.message;
  return line;
}

// Empty exactly when the next sync is due, which callers use as the test for having anything to
// add. `force` is the wording for how to try regardless of the wait, and it is the subject of the
// last clause.
std::string retry_text(const SyncSettings& record, bool due, std::string_view force) {
  if (due) return {};
  // This state reports when the last try failed instead of a time for the next one.
  if (record.state == SyncState::Failing) {
    return "the remote was missing at the last try" +
           (record.last_failure_ts ? " (" + *record.last_failure_ts + ")" : std::string()) + "; " +
           std::string(force) + " tries anyway";
  }
  return "next try after " + record.next_retry_after_ts.value_or("?") + "; " + std::string(force) +
         " tries now";
}

// Quotes a word so that a shell reads it back as one argument. A word made only of plain
// characters stays as it is; an empty one must be quoted, or it would vanish from the command
// line.
std::string shell_word(std::string_view word) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:@%+=,";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(word);
  }
#if defined(_WIN32)
  // cmd and PowerShell both take a double-quoted word; a path holds no quote.
  return "\"" + std::string(word) + "\"";
#else
  std::string out = "'";
  for (const char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
    // and a new quote is opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
#endif  // defined(_WIN32)
}

// For runs that end before a command has an outcome, or by a fatal stop, so there is no branch and
// no record to show. The error object has the same four keys as failure_json, with the result's
// name as the step. The hint appears in the text form only.
void print_stopped_early(Result result, std::string_view kind, std::string_view fault,
                         std::string_view hint, bool json) {
  if (json) {
    Json error = Json::object();
    error["step"] = to_string(result);
    error["kind"] = kind;
    error["message"] = fault;
    error["stderr"] = nullptr;
    Json out = Json::object();
    out["result"] = to_string(result);
    out["error"] = error;
    print_json(out);
    return;
  }
  put_line(stderr, "qel: " + std::string(fault));
  if (!hint.empty()) put_line(stderr, "qel: " + std::string(hint));
}

std::string one_line(std::string_view text) {
  std::string out;
  bool in_break = false;
  // A run of line breaks becomes a single separator, so "a\r\n\nb" gives "a | b". Trimming first
  // keeps a separator from the start and the end.
  for (const char c : trim(text)) {
    if (c == '\n' || c == '\r') {
      if (!in_break) out += " | ";
      in_break = true;
    } else {
      out += c;
      in_break = false;
    }
  }
  return out;
}

// One decimal, rounded: 1500 ms is "1.5 s" and 40 ms is "0.0 s". The buffer has room for the
// largest millisecond count, and snprintf would cut a longer text rather than overrun it.
std::string seconds_text(std::chrono::milliseconds elapsed) {
  std::array<char, 32> buffer{};
  (void)std::snprintf(buffer.data(), buffer.size(), "%.1f s",
                      static_cast<double>(elapsed.count()) / 1000);
  return buffer.data();
}

void print_sync(const CycleOutcome& outcome, bool json) {
  if (json) {
    print_json(cycle_json(outcome));
  } else {
    print_sync_text(outcome);
  }
}

void print_pull(const PullOutcome& outcome, bool json) {
  if (json) {
    print_json(pull_json(outcome));
  } else {
    print_pull_text(outcome);
  }
}

void print_status(const StatusOutcome& outcome, bool json) {
  if (json) {
    print_json(status_json(outcome));
  } else if (outcome.status) {
    print_status_text(*outcome.status);
  } else {
    // The branch HEAD is on is not known when the status could not be read, so the line carries
    // --branch as given, or no branch.
    put_line(stderr, "qel: " + failure_line(outcome.requested_branch, outcome.status.error()));
  }
}

void print_clone(const CloneOutcome& outcome, bool json) {
  if (json) {
    Json out = Json::object();
    out["result"] = to_string(outcome.result);
    out["branch"] = branch_or_null(outcome.branch);
    out["error"] = outcome.failure ? failure_json(*outcome.failure) : Json(nullptr);
    print_json(out);
  } else if (!outcome.failure) {
    put_line(stdout, outcome.branch + ": cloned into " + outcome.dir);
  } else {
    put_line(stderr, "qel: " + failure_line(outcome.branch, *outcome.failure));
    put_git_lines(git_message(*outcome.failure));
  }
}

// Packs a cycle into a single line behind the time `at`, and leaves the printing to the caller. A
// skipped cycle at "10:05" on main starts "10:05 main: not syncing now: " and goes on with the
// retry text; a failed one adds git's message, flattened by one_line, and then the retry text
// after a semicolon if the next sync is not due.
std::string watch_line(std::string_view at, const CycleOutcome& outcome, std::string_view force) {
  std::string line = std::string(at) + " " + cycle_line(outcome);
  if (outcome.failure) {
    if (const auto git = git_message(*outcome.failure); !git.empty()) line += ": " + one_line(git);
  }
  if (outcome.result == Result::Skipped) {
    line += ": " + retry_text(outcome.record, false, force);
  } else if (outcome.result == Result::Failed) {
    if (const auto retry = retry_text(outcome.record, outcome.due, force); !retry.empty()) {
      line += "; " + retry;
    }
  }
  return line;
}

}  // namespace qel::cli
