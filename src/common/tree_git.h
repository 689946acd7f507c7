// Runs the git commands of one pull, sync cycle, clone or status read in one
// working tree ("-C <dir>"), under the run's deadline and its stop token.
#pragma once

#include <qel/git.h>
#include <qel/stop_token.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git_run.h"
#include "common/remote_host.h"

namespace qel {

/// Every command gets its own limit or what is left of the run's time,
/// whichever is shorter; once the time is gone a command is not started and
/// reports `Timeout`. A stop request ends the running git, which reports
/// `Cancelled`, and starts no more.
class TreeGit {
 public:
  using Clock = std::chrono::steady_clock;

  /// `deadline` beyond what the clock can hold: no deadline. `limits` are
  /// the commands' own, which callers read through limits().
  TreeGit(const std::filesystem::path& dir, std::chrono::milliseconds deadline, StopToken stop,
          CommandLimits limits = {});

  [[nodiscard]] const CommandLimits& limits() const noexcept { return limits_; }

  /// The remote that transfer() and ask_remote() talk to, for messages, and
  /// whether git's configuration names an ssh command of the user's own
  /// (unknown: the first transfer asks git).
  void set_remote(std::string_view url, std::optional<bool> own_ssh_command);
  [[nodiscard]] const RemoteHost& remote_host() const noexcept { return host_; }

  /// No ssh options of ours on transfer() and ask_remote(), and so no read of
  /// the user's ssh command: for a request whose idle limit does their work.
  void leave_ssh_alone() noexcept { ssh_possible_ = false; }

  /// Where transfer() hands git's progress (its standard error as it comes);
  /// empty: nowhere.
  void set_progress(std::function<void(std::string_view)> on_progress) {
    on_progress_ = std::move(on_progress);
  }

  /// A transfer, `args` starting with its command ("fetch", "push"): run
  /// with "--progress", bounded by the run's deadline alone, and ended once
  /// git has written nothing for the idle limit (`Timeout{.no_progress}`).
  /// HTTP gives up on a link slower than 1000 bytes/s for that long, and ssh
  /// (unless the user set an ssh command of their own) sends keep-alives, so
  /// a dead link is noticed by the transport too.
  [[nodiscard]] std::expected<std::string, RunError> transfer(
      std::initializer_list<std::string_view> args);

  /// A command that asks the remote without a transfer ("ls-remote"), with
  /// the transport's settings and the limits of transfer(), progress aside.
  [[nodiscard]] std::expected<std::string, RunError> ask_remote(
      std::initializer_list<std::string_view> args);

  /// `git -C <dir> <options> <args>`: its trimmed standard output or its error.
  [[nodiscard]] std::expected<std::string, RunError> run(
      std::initializer_list<std::string_view> args, std::chrono::milliseconds own_limit);
  [[nodiscard]] std::expected<std::string, RunError> run(std::span<const std::string> args,
                                                         std::chrono::milliseconds own_limit);

  /// As run(), but the output is git's bytes, neither decoded nor trimmed.
  [[nodiscard]] std::expected<std::string, RunError> run_bytes(
      std::initializer_list<std::string_view> args, std::chrono::milliseconds own_limit);

  /// As run(), with `input` on git's standard input.
  [[nodiscard]] std::expected<std::string, RunError> run_with_input(
      std::initializer_list<std::string_view> args, std::string_view input,
      std::chrono::milliseconds own_limit);

  /// As run(), with any exit status a success and the output as bytes: for
  /// the commands whose status is an answer ("merge-tree") and the "-z" forms.
  [[nodiscard]] std::expected<GitOutput, RunError> run_output(
      std::span<const std::string> args, std::optional<std::string_view> stdin_text,
      std::chrono::milliseconds own_limit);

  /// As run(), but neither the stop request nor the deadline cuts it short:
  /// for the abort that puts the tree back on its branch after either.
  [[nodiscard]] std::expected<std::string, GitError> run_to_end(
      std::initializer_list<std::string_view> args, std::chrono::milliseconds limit);
  [[nodiscard]] std::expected<std::string, GitError> run_to_end(std::span<const std::string> args,
                                                                std::chrono::milliseconds limit);

  /// Options put before every later command ("-c", "user.name=...").
  void add_options(std::span<const std::string> options);

  [[nodiscard]] bool stop_requested() const noexcept { return stop_.stop_requested(); }
  [[nodiscard]] const std::string& dir_text() const noexcept { return prefix_[1]; }

 private:
  [[nodiscard]] std::vector<std::string> command(std::span<const std::string> args) const;
  [[nodiscard]] std::expected<std::string, RunError> run_bounded(
      std::span<const std::string> args, std::optional<std::string_view> input,
      std::chrono::milliseconds own_limit, OutputForm output);

  [[nodiscard]] std::vector<std::string> transport_options();
  [[nodiscard]] std::chrono::nanoseconds time_left(std::chrono::nanoseconds own_limit) const;

  std::vector<std::string> prefix_;
  std::optional<Clock::time_point> end_;
  StopToken stop_;
  CommandLimits limits_;
  RemoteHost host_;
  std::optional<bool> own_ssh_command_;
  bool ssh_possible_ = true;  // false: a transport without ssh, or leave_ssh_alone()
  std::function<void(std::string_view)> on_progress_;
};

}  // namespace qel
