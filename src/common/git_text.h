// Every reading of git's human text, in one place: git runs under the C
// locale, so these are the English words of git 2.39 and the usual hosts.
#pragma once

#include <qel/git_text.h>  // IWYU pragma: export

#include <string_view>

#include "common/git_run.h"

namespace qel {

/// True when git's standard error says that `-C <dir>` is no repository.
[[nodiscard]] bool says_not_a_repository(const RunError& error);

/// True when a fetch failed only because the remote has no such branch.
[[nodiscard]] bool says_remote_branch_missing(const RunError& error);

/// True when "git clone --branch" failed because the remote has no such branch.
[[nodiscard]] bool says_clone_branch_missing(const RunError& error);

/// A push refused only because the remote branch moved since our fetch: by
/// the time of the ref advertisement ("fetch first", "non-fast-forward") or
/// while the push was on its way (the remote's compare-and-swap failed).
[[nodiscard]] bool lost_push_race(const RunError& error);

/// Exit status 1 with nothing said: "no such key" from config, "they differ"
/// from diff --quiet.
[[nodiscard]] bool said_nothing(const RunError& error);

/// git's first line that says why it failed ("fatal:", "error:", or one of
/// ssh's own), trimmed; else last_said_line. Never a hint or a progress line.
[[nodiscard]] std::string_view first_said_line(std::string_view stderr_text);

/// git's last line other than its hints, trimmed: what says most of why a
/// command failed. Empty when there is none.
[[nodiscard]] std::string_view last_said_line(std::string_view stderr_text);

}  // namespace qel
