// The failures that the cycle, the clone and the status read make of git's errors.
#pragma once

#include <qel/sync_failure.h>  // IWYU pragma: export

#include <string_view>

#include "common/git_run.h"
#include "common/remote_host.h"

namespace qel {

/// A failed git command of `step`, its error unchanged; its message is `what`
/// and the first line in which git said why (first_said_line). A transfer's
/// failure on credentials, a host key or the network, or one that stalled,
/// also says what to do, naming the remote's `host`.
[[nodiscard]] SyncFailure git_failure(SyncStep step, GitError error, std::string_view what,
                                      const RemoteHost& host = {});

/// The refusal NotARepository for the tree at `dir_text`.
[[nodiscard]] SyncFailure not_a_working_tree(std::string_view dir_text);

/// `failure` of a command of `step` that a stop request may have ended:
/// Cancelled with `cancelled_message` then, else git_failure.
[[nodiscard]] SyncFailure run_failure(SyncStep step, const RunError& error, std::string_view what,
                                      std::string cancelled_message, const RemoteHost& host = {});

}  // namespace qel
