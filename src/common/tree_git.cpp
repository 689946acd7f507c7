/*
 * Builds git command lines for one working tree and runs them under a shared deadline and stop
 * token. Each command line is the stored prefix followed by the call's own arguments, and most
 * calls shorten their limit to the time left before handing over to a runner. Calls that reach the
 * remote also add transport settings, which depend on the remote set earlier and may first need a
 * git call to read the user's configuration. Clean-up commands go past both the deadline and the
 * stop token.
 */
#include "common/tree_git.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"

namespace qel {
// The end is a fixed point in time, so time spent between commands counts too. `prefix_` has the
// directory at index 1, where dir_text() reads it; later options may only be appended.
TreeGit::TreeGit(const std::filesystem::path& dir, std::chrono::milliseconds deadline,
                 StopToken stop, CommandLimits limits)
    : prefix_{"-C", platform::path_to_utf8(dir)},
      // Held in whole nanoseconds below: a longer span would overflow there.
      end_(deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::nanoseconds::max())
               ? std::nullopt
               : deadline_after(deadline)),
      stop_(std::move(stop)),
      limits_(limits) {}

// This overwrites what leave_ssh_alone() set and any remembered answer about the ssh command, so
// leave_ssh_alone() has to come after it.
void TreeGit::set_remote(std::string_view url, std::optional<bool> own_ssh_command) {
  host_ = qel::remote_host(url);
  ssh_possible_ = may_use_ssh(url);
  own_ssh_command_ = own_ssh_command;
}

std::vector<std::string> TreeGit::transport_options() {
  // Rounded up to whole seconds, so 1500 ms gives 2. The minimum of 1 matters because a low-speed
  // time of 0 turns the HTTP check off.
  const auto idle_secs =
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.idle).count());
  // A fetch of few objects would otherwise go to "unpack-objects", which
  // shows no progress while the pack arrives: a big file would read as a
  // stall. "index-pack" reports the bytes each second.
  std::vector<std::string> options{"-c", "http.lowSpeedLimit=1000",
                                   "-c", "http.lowSpeedTime=" + std::to_string(idle_secs),
                                   "-c", "fetch.unpackLimit=1"};
  // git takes GIT_SSH_COMMAND over core.sshCommand over GIT_SSH: ours goes
  // in only where none of them is the user's, so it never replaces theirs.
  const auto set = [](std::string_view name) {
    // A variable that is set but empty counts as not set.
    const auto value = platform::get_env(name);
    return value.has_value() && !value->empty();
  };
  // Nor for a transport without ssh, whose answer would go unused.
  if (!ssh_possible_ || set("GIT_SSH_COMMAND") || set("GIT_SSH")) return options;
  // Asked at most once per remote, since the answer is kept. `git config --get` exits with a
  // failure status when the key is missing. The question goes through run(), which adds no
  // transport options, so it cannot recurse into this method.
  if (!own_ssh_command_) {
    own_ssh_command_ = run({"config", "--get", "core.sshCommand"}, limits_.command).has_value();
  }
  if (*own_ssh_command_) return options;
  // Four unanswered keep-alives end ssh about when the idle limit would.
  const auto interval = std::max<std::int64_t>(1, idle_secs / 4);
  // An idle limit of 60 s gives an interval of 15 s, and 4 * 15 s is 60 s again. With 2 s the
  // division gives 0, which would switch keep-alives off, hence the minimum of 1.
  options.insert(options.end(),
                 {"-c", concat({"core.sshCommand=ssh -o ServerAliveInterval=",
                                std::to_string(interval), " -o ServerAliveCountMax=4"})});
  return options;
}

// The result is zero or negative once the deadline has passed, so callers must check it before
// starting git. Without a deadline it is `own_limit` unchanged.
std::chrono::nanoseconds TreeGit::time_left(std::chrono::nanoseconds own_limit) const {
  if (!end_) return own_limit;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*end_ - Clock::now());
  return std::min(own_limit, left);
}

std::expected<std::string, RunError> TreeGit::transfer(
    std::initializer_list<std::string_view> args) {
  std::vector<std::string> all = transport_options();
  auto arg = args.begin();
  // "--progress" belongs to the subcommand and must follow its name: {"fetch", "origin"} becomes
  // "fetch --progress origin", after the "-c" options.
  if (arg != args.end()) all.emplace_back(*arg++);
  all.emplace_back("--progress");
  all.insert(all.end(), arg, args.end());
  // Measured after transport_options(), which may have run a git command and used up some of the
  // time.
  const auto limit = time_left(std::chrono::nanoseconds::max());
  if (limit <= std::chrono::nanoseconds::zero()) return std::unexpected(Timeout{});
  return run_git_stoppable(command(all), std::nullopt, limit, stop_,
                           {.idle = limits_.idle, .on_stderr = on_progress_});
}

std::expected<std::string, RunError> TreeGit::ask_remote(
    std::initializer_list<std::string_view> args) {
  std::vector<std::string> all = transport_options();
  all.insert(all.end(), args.begin(), args.end());
  // As a transfer: a prompt program that waits, or a silent host, is told
  // apart from a slow answer by the idle limit.
  const auto limit = time_left(std::chrono::nanoseconds::max());
  if (limit <= std::chrono::nanoseconds::zero()) return std::unexpected(Timeout{});
  return run_git_stoppable(command(all), std::nullopt, limit, stop_, {.idle = limits_.idle});
}

std::expected<std::string, RunError> TreeGit::run(std::initializer_list<std::string_view> args,
                                                  std::chrono::milliseconds own_limit) {
  // The runners take a span of std::string, so the views are copied; `owned` lives until the call
  // returns.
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

// The shared path of run(), run_bytes() and run_with_input(). With a limit of 30 s and 12 s left,
// git gets 12 s. No idle limit is passed here; transfer() and ask_remote() set one.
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

// Applies the same deadline rule as run_bounded(), so a change to one has to be made in both. It
// uses another runner because the caller needs the GitOutput.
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
  // `limit` is the only bound, so this still runs after `end_` has passed. The prefix and added
  // options apply as usual.
  return run_git(command(args), std::nullopt, limit);
}

// Calls add up. For a single-valued key git uses the last "-c" given, so a later call can override
// an earlier one.
void TreeGit::add_options(std::span<const std::string> options) {
  prefix_.insert(prefix_.end(), options.begin(), options.end());
}

std::vector<std::string> TreeGit::command(std::span<const std::string> args) const {
  std::vector<std::string> all = prefix_;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace qel
