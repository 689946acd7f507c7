#include "common/tree_git.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/file.h"

namespace qel {
TreeGit::TreeGit(const std::filesystem::path& dir, std::chrono::milliseconds deadline,
                 StopToken stop)
    : prefix_{"-C", platform::path_to_utf8(dir)},
      // Held in whole nanoseconds below: a longer span would overflow there.
      end_(deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::nanoseconds::max())
               ? std::nullopt
               : deadline_after(deadline)),
      stop_(std::move(stop)) {}

std::expected<std::string, RunError> TreeGit::run(std::initializer_list<std::string_view> args,
                                                  std::chrono::milliseconds own_limit) {
  const std::vector<std::string> owned(args.begin(), args.end());
  return run(owned, own_limit);
}

std::expected<std::string, RunError> TreeGit::run(std::span<const std::string> args,
                                                  std::chrono::milliseconds own_limit) {
  return run_bounded(args, std::nullopt, own_limit, OutputForm::Text);
}

std::expected<std::string, RunError> TreeGit::run_bytes(
    std::initializer_list<std::string_view> args, std::chrono::milliseconds own_limit) {
  const std::vector<std::string> owned(args.begin(), args.end());
  return run_bounded(owned, std::nullopt, own_limit, OutputForm::Bytes);
}

std::expected<std::string, RunError> TreeGit::run_with_input(
    std::initializer_list<std::string_view> args, std::string_view input,
    std::chrono::milliseconds own_limit) {
  const std::vector<std::string> owned(args.begin(), args.end());
  return run_bounded(owned, input, own_limit, OutputForm::Text);
}

std::expected<std::string, RunError> TreeGit::run_bounded(std::span<const std::string> args,
                                                          std::optional<std::string_view> input,
                                                          std::chrono::milliseconds own_limit,
                                                          OutputForm output) {
  std::chrono::nanoseconds limit = own_limit;
  if (end_) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*end_ - Clock::now());
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(Timeout{});
    limit = std::min(limit, left);
  }
  return run_git_stoppable(command(args), input, limit, stop_, {}, output);
}

std::expected<GitOutput, RunError> TreeGit::run_output(std::span<const std::string> args,
                                                       std::optional<std::string_view> stdin_text,
                                                       std::chrono::milliseconds own_limit) {
  std::chrono::nanoseconds limit = own_limit;
  if (end_) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*end_ - Clock::now());
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(Timeout{});
    limit = std::min(limit, left);
  }
  return run_git_output(command(args), stdin_text, limit, stop_);
}

std::expected<std::string, GitError> TreeGit::run_to_end(
    std::initializer_list<std::string_view> args, std::chrono::milliseconds limit) {
  const std::vector<std::string> owned(args.begin(), args.end());
  return run_to_end(owned, limit);
}

std::expected<std::string, GitError> TreeGit::run_to_end(std::span<const std::string> args,
                                                         std::chrono::milliseconds limit) {
  return run_git(command(args), std::nullopt, limit);
}

void TreeGit::add_options(std::span<const std::string> options) {
  prefix_.insert(prefix_.end(), options.begin(), options.end());
}

std::vector<std::string> TreeGit::command(std::span<const std::string> args) const {
  std::vector<std::string> all = prefix_;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace qel
