/*
 * Turns sync records, failures and reports into the JSON and the text that the commands print. The
 * builders return values and write nothing; put_line does the writing, and print_json passes its
 * dumped text through it, so a caller picks the stream for text and adds any prefix itself.
 * failure_kind and git_message both look into the optional git error of a failure: the first names
 * its sort, the second extracts its text. No state is kept between calls, so the functions can be
 * used in any order.
 */
#include "render.h"

#include <cstdio>
#include <type_traits>
#include <variant>

namespace qel::cli {

namespace {

// An absent text becomes null while an empty one stays "", so a reader of the JSON can tell the
// two apart.
[[nodiscard]] Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

[[nodiscard]] std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // Blank or empty text must leave here: substr with npos as its start would throw. The result is
  // a view into the argument, so it must not outlive it.
  if (first == std::string_view::npos) return {};
  // For " ab\n" the first kept index is 1 and the last is 2, which gives a length of 2.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Only 1 takes the singular, so 0 reads "0 files".
[[nodiscard]] std::string counted(std::uint32_t count, std::string_view one,
                                  std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

Json record_json(const SyncSettings& record) {
  Json out = Json::object();
  out["state"] = state_name(record.state);
  out["remote_url"] = optional_text(record.remote_url);
  out["last_prompted_ts"] = optional_text(record.last_prompted_ts);
  out["remind_after_ts"] = optional_text(record.remind_after_ts);
  out["acked_ts"] = optional_text(record.acked_ts);
  out["consecutive_failures"] = record.consecutive_failures;
  out["recovered_aborts"] = record.recovered_aborts;
  out["last_failure_ts"] = optional_text(record.last_failure_ts);
  out["last_failure_reason"] = optional_text(record.last_failure_reason);
  out["next_retry_after_ts"] = optional_text(record.next_retry_after_ts);
  return out;
}

Json failure_json(const SyncFailure& failure) {
  Json out = Json::object();
  out["step"] = to_string(failure.step);
  out["kind"] = failure_kind(failure);
  out["message"] = failure.message;
  // An empty message, which includes a stderr of nothing but blanks, is written as null.
  const auto git = git_message(failure);
  out["stderr"] = git.empty() ? Json(nullptr) : Json(git);
  return out;
}

Json report_json(const SyncReport& report, std::chrono::milliseconds elapsed) {
  Json out = Json::object();
  out["committed_files"] = report.committed_files;
  out["pulled_commits"] = report.pulled_commits;
  out["pushed_commits"] = report.pushed_commits;
  out["rounds"] = report.rounds;
  out["kept_on_delete"] = report.kept_on_delete;
  out["created_remote_branch"] = report.created_remote_branch;
  out["elapsed_ms"] = elapsed.count();
  return out;
}

// The length comes from the view, so `text` needs no terminating NUL.
void put_line(std::FILE* stream, std::string_view text) {
  // Nothing is left to tell a failed write of the output to.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

// An indent of -1 asks for the compact form without line breaks, and the `false` leaves non-ASCII
// characters as UTF-8 instead of escaping them.
void print_json(const Json& value) {
  // Texts from git are decoded with U+FFFD already; replace guards the rest.
  put_line(stdout, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string_view state_name(SyncState state) noexcept {
  switch (state) {
    case SyncState::Unset: return "unset";
    case SyncState::Enabled: return "enabled";
    case SyncState::Declined: return "declined";
    case SyncState::RemindLater: return "remind-later";
    case SyncState::Failing: return "failing";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new state lacks a name.
  return "unset";
}

// The step decides first; the git error is consulted only for steps that are not refused, busy or
// cancelled.
std::string_view failure_kind(const SyncFailure& failure) {
  switch (failure.step) {
    case SyncStep::Refused: return to_string(failure.refusal);
    case SyncStep::Busy: return "busy";
    case SyncStep::Cancelled: return "cancelled";
    default: break;
  }
  if (!failure.git) return "other";
  return std::visit(
      [](const auto& error) -> std::string_view {
        using T = std::decay_t<decltype(error)>;
        // decay_t has stripped the const reference, without which none of these comparisons would
        // match and each error would be named "io".
        if constexpr (std::is_same_v<T, SpawnFailed>) return "spawn-failed";
        if constexpr (std::is_same_v<T, Timeout>) return "timeout";
        if constexpr (std::is_same_v<T, Nonzero>) return "nonzero";
        return "io";
      },
      *failure.git);
}

// Only a nonzero exit and an Io error carry text; a failed start, a timeout or no git error gives
// an empty string.
std::string git_message(const SyncFailure& failure) {
  if (!failure.git) return {};
  if (const auto* nonzero = std::get_if<Nonzero>(&*failure.git)) {
    return std::string(trim(nonzero->stderr_text));
  }
  if (const auto* io = std::get_if<Io>(&*failure.git)) return io->error.message();
  return {};
}

// Zero counts are left out. With 3 commits pulled and 1 file kept after 1200 ms, "main" gives
// "main: pulled 3 commits, kept 1 file deleted on the remote in 1.2 s".
std::string report_line(std::string_view branch, const SyncReport& report,
                        std::chrono::milliseconds elapsed) {
  std::string parts;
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
  if (!report.kept_on_delete.empty()) {
    add("kept " +
        counted(static_cast<std::uint32_t>(report.kept_on_delete.size()), "file", "files") +
        " deleted on the remote");
  }
  if (parts.empty()) parts = "up to date";
  return std::string(branch) + ": " + parts + " in " + seconds_text(elapsed);
}

// An empty branch drops the "main: " prefix, as for a refusal met before the branch was known.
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

std::string retry_text(const SyncSettings& record, bool due) {
  if (due) return {};
  // Failing is tested before the retry time is used, so a time left in the record is not offered
  // as the next try.
  if (record.state == SyncState::Failing) {
    return "the remote was missing at the last try" +
           (record.last_failure_ts ? " (" + *record.last_failure_ts + ")" : std::string()) +
           "; --force tries anyway";
  }
  return "next try after " + record.next_retry_after_ts.value_or("?") + "; --force tries now";
}

// Trimming first keeps separators off both ends. "a\r\n\nb" becomes "a | b", because the flag lets
// only the first character of a run of breaks add one.
std::string one_line(std::string_view text) {
  std::string out;
  bool in_break = false;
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

// Rounds to one decimal: 1234 ms gives "1.2 s" and 40 ms gives "0.0 s". The returned string copies
// the text before the local buffer goes away.
std::string seconds_text(std::chrono::milliseconds elapsed) {
  std::array<char, 32> buffer{};
  (void)std::snprintf(buffer.data(), buffer.size(), "%.1f s",
                      static_cast<double>(elapsed.count()) / 1000);
  return buffer.data();
}

}  // namespace qel::cli
