// The printers of `qel`: each turns what a command computed into the lines
// for people or into one JSON object, from the same pieces (the sync record,
// a failure, a report).
#pragma once

#include <qel/settings_store.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "outcomes.h"

namespace qel::cli {

/// Keys stay in the order in which a printer writes them.
using Json = nlohmann::ordered_json;

/// The record's fields under their file names, every key present.
[[nodiscard]] Json record_json(const SyncSettings& record);
/// {"step", "kind", "message", "stderr"}: kind is the refusal's name for a
/// refusal, else "busy", "cancelled", "auth" or "network" (remote_failure_kind)
/// or the git error's kind ("spawn-failed",
/// "timeout", "nonzero", "io"); stderr is git's own text or null.
[[nodiscard]] Json failure_json(const SyncFailure& failure);
/// The report's counts, the files kept and the time taken in milliseconds.
[[nodiscard]] Json report_json(const SyncReport& report, std::chrono::milliseconds elapsed);

/// Writes `text` and a line end to `stream`, then flushes it: each line
/// reaches a log or a pipe whole and at once.
void put_line(std::FILE* stream, std::string_view text);

/// Writes the object as one line on standard output.
void print_json(const Json& value);

/// The failure's kind as failure_json names it.
[[nodiscard]] std::string_view failure_kind(const SyncFailure& failure);
/// git's own message for a failed command, trimmed; empty when there is none.
[[nodiscard]] std::string git_message(const SyncFailure& failure);

/// "main: committed 2 files, pulled 3 commits, pushed 1 commit in 1.2 s".
[[nodiscard]] std::string report_line(std::string_view branch, const SyncReport& report,
                                      std::chrono::milliseconds elapsed);
/// "main: fetch failed: <message>", or for a refusal "main: refused: <message>".
[[nodiscard]] std::string failure_line(std::string_view branch, const SyncFailure& failure);
/// When the next sync may run: "next try after <time>; <force> tries now", or
/// for state "failing" that the remote was missing and <force> tries anyway;
/// empty when due. `force` is what the user runs to sync at once.
[[nodiscard]] std::string retry_text(const SyncSettings& record, bool due,
                                     std::string_view force = "--force");
/// `text` on one line: each run of line ends becomes " | ".
[[nodiscard]] std::string one_line(std::string_view text);
/// "1.2 s".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds elapsed);

/// With `json`, {"result", "branch", "report", "error", "record", "due"},
/// every key present, on standard output. Else the summary on standard
/// output, or on standard error what failed or held the sync off, git's own
/// message and when the next try is due.
void print_sync(const CycleOutcome& outcome, bool json);
/// As print_sync; the report holds the time taken only, and a failed pull's
/// step is "pull": it does not tell its fetch from its rebase.
void print_pull(const PullOutcome& outcome, bool json);
/// With `json`, {"result", "status", "error", "record", "due"}; else one
/// "name: value" line per item on standard output, or the refusal on
/// standard error.
void print_status(const StatusOutcome& outcome, bool json);
/// With `json`, {"result", "branch", "error"}; else the line that says where
/// the branch was cloned, or the failure and git's message on standard error.
void print_clone(const CloneOutcome& outcome, bool json);
/// The line that `watch` writes for a cycle, after the time `at`: what it did
/// or why it did not, git's message folded onto the line, and when the next
/// try is due after a failure or a skip, with `force`, the command that
/// syncs at once.
[[nodiscard]] std::string watch_line(std::string_view at, const CycleOutcome& outcome,
                                     std::string_view force);
/// `word` as a shell takes it back: quoted when it holds anything but
/// letters, digits and "_-./:@%+=,".
[[nodiscard]] std::string shell_word(std::string_view word);
/// A run that stopped before its command ran (a usage error, an unusable
/// data directory). With `json`, {"result", "error"} on standard output, the
/// error {"step", "kind", "message", "stderr"} with step and result
/// `result`'s name; else "qel: <fault>" and "qel: <hint>" on standard error.
void print_stopped_early(Result result, std::string_view kind, std::string_view fault,
                         std::string_view hint, bool json);

}  // namespace qel::cli
