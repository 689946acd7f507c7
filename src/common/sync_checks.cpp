#include "common/sync_checks.h"

#include <string>

#include "common/branch_name.h"
#include "common/text.h"
#include "platform/file.h"

namespace qel {

std::expected<void, SyncFailure> check_branch(std::string_view branch) {
  if (!is_valid_branch_name(branch)) {
    return std::unexpected(
        refusal(Refusal::InvalidBranch, concat({"'", branch, "' is not a valid branch name"})));
  }
  return {};
}

std::expected<void, SyncFailure> check_exact_path(const std::filesystem::path& dir) {
  if (!platform::path_is_exact_text(dir)) {
    return std::unexpected(refusal(
        Refusal::InvalidPath,
        concat({"the path ", platform::path_to_utf8(dir), " cannot be handed to git exactly"})));
  }
  return {};
}

std::expected<void, SyncFailure> check_path(const std::filesystem::path& dir) {
  if (dir.empty()) {
    return std::unexpected(
        refusal(Refusal::InvalidPath, "the path  cannot be handed to git exactly"));
  }
  return check_exact_path(dir);
}

}  // namespace qel
