/*
 * Turns a sync phase into a fixed lowercase word; a value that matches no enumerator falls past
 * the switch and gives "unknown".
 */
#include <qel/sync_options.h>

namespace qel {

std::string_view to_string(SyncPhase phase) noexcept {
  switch (phase) {
    case SyncPhase::Recovering: return "recovering";
    case SyncPhase::Committing: return "committing";
    case SyncPhase::Fetching: return "fetching";
    case SyncPhase::Rebasing: return "rebasing";
    case SyncPhase::Pushing: return "pushing";
    case SyncPhase::Done: return "done";
  }
  return "unknown";
}

}  // namespace qel
