#include <qel/sync_cycle.h>

// A placeholder so that callers build against the cycle's surface; the cycle
// itself replaces it.
namespace qel {

namespace {
SyncFailure not_built() {
  return SyncFailure{.step = SyncStep::Refused,
                     .refusal = Refusal::None,
                     .git = std::nullopt,
                     .message = "the sync cycle is not built yet"};
}
}  // namespace

std::expected<SyncReport, SyncFailure> sync_branch(std::string_view, const std::filesystem::path&,
                                                   const SyncOptions&) {
  return std::unexpected(not_built());
}

std::expected<void, SyncFailure> clone_branch(std::string_view, std::string_view,
                                              const std::filesystem::path&, const SyncOptions&) {
  return std::unexpected(not_built());
}

std::expected<std::string, SyncFailure> head_branch(const std::filesystem::path&) {
  return std::unexpected(not_built());
}

std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path&, std::string_view) {
  return std::unexpected(not_built());
}

bool sync_due(const SyncSettings&, std::chrono::system_clock::time_point) { return true; }

std::string_view to_string(SyncStep) noexcept { return "refused"; }
std::string_view to_string(Refusal) noexcept { return "none"; }
std::string_view to_string(SyncPhase) noexcept { return "done"; }

std::string debug_form(const SyncFailure& failure) { return failure.message; }

}  // namespace qel
