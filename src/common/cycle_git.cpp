/*
 * Puts a shared prefix before each git command's arguments and runs it as a child process. The end
 * time is fixed once, at construction, so successive run() calls draw on one budget, while
 * run_to_end() ignores it.
 */
#include "common/cycle_git.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/git_run.h"
#include "platform/file.h"

namespace qel {
namespace {

/// `now + span`, held at the clock's end instead of overflowing.
[[nodiscard]] CycleGit::Clock::time_point saturating_after(std::chrono::milliseconds span) {
  const auto now = CycleGit::Clock::now();
  // Comparing with the room left avoids a sum that could itself overflow; the cast rounds down, so
  // any shorter span fits.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      CycleGit::Clock::time_point::max() - now);
  return span >= room ? CycleGit::Clock::time_point::max() : now + span;
}

}  // namespace

// A negative deadline counts as zero, so the first run() already gives Timeout. The directory must
// stay at index 1, where dir_text() reads it.
CycleGit::CycleGit(const std::filesystem::path& dir, std::chrono::milliseconds deadline,
                   StopToken stop)
    : prefix_{"-C", platform::path_to_utf8(dir)},
      end_(saturating_after(std::max(deadline, std::chrono::milliseconds::zero()))),
      stop_(std::move(stop)) {}

std::expected<std::string, GitError> CycleGit::run(std::initializer_list<std::string_view> args,
                                                   std::chrono::milliseconds own_limit) {
  const std::vector<std::string> owned(args.begin(), args.end());
  return run(owned, own_limit);
}

std::expected<std::string, GitError> CycleGit::run(std::span<const std::string> args,
                                                   std::chrono::milliseconds own_limit) {
  // Measured afresh on each call: with 20 s left, an own limit of 60 s becomes 20 s.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - Clock::now());
  if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(Timeout{});
  const auto limit = std::min<std::chrono::nanoseconds>(own_limit, left);
  return run_git_stoppable(command(args), std::nullopt, limit, stop_);
}

std::expected<std::string, GitError> CycleGit::run_to_end(
    std::initializer_list<std::string_view> args, std::chrono::milliseconds limit) {
  const std::vector<std::string> owned(args.begin(), args.end());
  return run_git(command(owned), std::nullopt, limit);
}

void CycleGit::add_options(std::span<const std::string> options) {
  // Appending leaves "-C" and the directory in front, and repeated calls accumulate.
  prefix_.insert(prefix_.end(), options.begin(), options.end());
}

std::vector<std::string> CycleGit::command(std::span<const std::string> args) const {
  std::vector<std::string> all = prefix_;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace qel
