#include "common/git_run.h"

#include <qel/fatal.h>
#include <qel/git.h>
#include <qel/stop_token.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/process.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

// What `git rev-parse --local-env-vars` prints (git 2.39). A host application
// started from a git hook or alias may carry them; passed on, they would point
// git at another repository than the one "-C" names.
constexpr std::array kRepositoryLocalEnv = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES"sv,
    "GIT_CONFIG"sv,
    "GIT_CONFIG_PARAMETERS"sv,
    "GIT_CONFIG_COUNT"sv,
    "GIT_OBJECT_DIRECTORY"sv,
    "GIT_DIR"sv,
    "GIT_WORK_TREE"sv,
    "GIT_IMPLICIT_WORK_TREE"sv,
    "GIT_GRAFT_FILE"sv,
    "GIT_INDEX_FILE"sv,
    "GIT_NO_REPLACE_OBJECTS"sv,
    "GIT_REPLACE_REF_BASE"sv,
    "GIT_PREFIX"sv,
    "GIT_INTERNAL_SUPER_PREFIX"sv,
    "GIT_SHALLOW_FILE"sv,
    "GIT_COMMON_DIR"sv,
};

// What the engine's git gets beside the repository variables: the C locale,
// so that the texts the engine reads are git's English ones ("LANGUAGE"
// would still pick a translation), and no terminal prompt ever.
constexpr auto kRemovedEnv = [] {
  std::array<std::string_view, kRepositoryLocalEnv.size() + 1> all{};
  std::ranges::copy(kRepositoryLocalEnv, all.begin());
  all.back() = "LANGUAGE";
  return all;
}();
constexpr std::array kSetEnv = {"LC_ALL=C"sv, "GIT_TERMINAL_PROMPT=0"sv};

/// Why the watchdog ended git.
enum class Ended : std::uint8_t { No, Limit, Stalled };

/// What a run tells its watchdog, each set before the watchdog is woken:
/// `completed` once the run has its verdict, `dropped` when it unwinds without
/// one, `stopped` on the caller's stop request, which ends git as the limit does.
struct RunSignals {
  std::atomic<bool> completed{false};
  std::atomic<bool> dropped{false};
  std::atomic<bool> stopped{false};
  // Set by the watchdog as it leaves: the run's end then need not wake it.
  std::atomic<bool> gone{false};
};

/// Tells the watchdog of a stop request; runs on the thread that requests it.
struct StopWake {
  RunSignals* signals;
  platform::Process* child;
  void operator()() const noexcept {
    signals->stopped.store(true);
    child->wake_watcher();
  }
};

/// Waits on git itself within `limit` (and, when `idle` is above zero,
/// within `idle` of git's last output): git's end, once nothing holds its
/// output open any more, wakes this thread as it wakes the run, so the run
/// finds it gone and nothing passes between the two on success. Otherwise (at
/// the limit, on a stop request, or when the run unwinds) raises the timed-out
/// flag and ends git with everything in its process group: first politely, so
/// that git removes its lock files (a killed git leaves ".git/index.lock"
/// behind, and every later command fails on it), then by force once git has
/// ended or `term_grace` has passed.
void watch(platform::Process& child, RunSignals& signals, std::atomic<Ended>& ended,
           std::chrono::nanoseconds limit, std::chrono::milliseconds idle,
           std::chrono::milliseconds term_grace) {
  using Watched = platform::Process::Watched;
  const auto deadline = deadline_after(limit);
  Ended why = Ended::Limit;
  while (true) {
    std::optional<Clock::time_point> wake_at = deadline;
    const Clock::time_point quiet_end = child.last_output() + idle;
    if (idle.count() > 0 && (!wake_at || quiet_end < *wake_at)) wake_at = quiet_end;
    const Watched seen = child.watch(wake_at);
    if (seen == Watched::Settled || signals.completed.load()) {
      signals.gone.store(true);
      return;
    }
    if (signals.dropped.load() || signals.stopped.load()) break;
    if (seen != Watched::Expired) continue;
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) break;
    // Output came while we waited: the quiet span starts again from it.
    if (idle.count() > 0 && now >= child.last_output() + idle) {
      why = Ended::Stalled;
      break;
    }
  }
  // The join in the run orders this store before the run's load.
  ended.store(why, std::memory_order_relaxed);
  child.terminate_tree();
  // The child stays unreaped until this thread is joined, so its group id is
  // still ours.
  const auto grace_end = deadline_after(term_grace);
  while (child.watch(grace_end) == Watched::Woken && !signals.completed.load() &&
         !signals.dropped.load()) {
  }
  child.kill_tree();  // what is left of the group: helpers that ignored the request
}

/// Owns the watchdog thread: tells it of the run's end (or, when the run
/// unwinds without one, of that) where it has not left already, and joins it.
class Watchdog {
 public:
  Watchdog(platform::Process& child, std::chrono::nanoseconds limit, const GitRunBounds& bounds,
           const StopToken& stop)
      : child_(child) {
    try {
      thread_ = std::thread(watch, std::ref(child), std::ref(signals_), std::ref(ended_), limit,
                            bounds.idle, bounds.term_grace);
    } catch (const std::system_error& error) {
      // Leave no orphan behind the fatal stop.
      child.kill_tree();
      (void)child.wait();
      child.reap();
      throw FatalError("failed to spawn thread", error.what());
    }
    // Runs at once when the stop was requested since the caller's check.
    stop_wake_.emplace(stop, StopWake{&signals_, &child});
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { finish(/*completed=*/false); }

  /// Tells the watchdog that the run has its verdict and joins it; returns
  /// whether it ended git first, and why.
  [[nodiscard]] Ended complete() {
    finish(/*completed=*/true);
    return ended_.load(std::memory_order_relaxed);
  }

 private:
  void finish(bool completed) noexcept {
    if (!thread_.joinable()) return;
    (completed ? signals_.completed : signals_.dropped).store(true);
    // One that is leaving anyway reads the flag; a wake-up would be wasted.
    if (!signals_.gone.load()) child_.wake_watcher();
    thread_.join();
  }

  platform::Process& child_;
  RunSignals signals_;
  std::atomic<Ended> ended_{Ended::No};
  std::thread thread_;
  // Destroyed first: it deregisters, waiting for a callback that is running.
  std::optional<StopCallback> stop_wake_;
};

/// Trims white space off both ends of `text` without a copy of what stays:
/// git's output may be hundreds of MiB.
void trim_in_place(std::string& text) {
  const std::string_view kept = trim_white_space(text);
  const auto head = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(head + kept.size());  // the tail first, so the head's move is shorter
  text.erase(0, head);
}

}  // namespace

std::span<const std::string_view> repository_local_env() noexcept { return kRepositoryLocalEnv; }

std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  const auto headroom =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  if (limit >= headroom) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

std::optional<GitError> git_error(const RunError& error) {
  return std::visit(
      [](const auto& e) -> std::optional<GitError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Cancelled>) {
          return std::nullopt;
        } else {
          return GitError(e);
        }
      },
      error);
}

namespace {

/// One run of git to its end: its exit status and both outputs as bytes, or
/// the failures that leave no status to read.
struct RawRun {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

[[nodiscard]] std::expected<RawRun, RunError> run_raw(std::span<const std::string> args,
                                                      std::optional<std::string_view> stdin_text,
                                                      std::chrono::nanoseconds limit,
                                                      const StopToken& stop,
                                                      const GitRunBounds& bounds) {
  if (stop.stop_requested()) return std::unexpected(Cancelled{});
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args.assign(args.begin(), args.end());
  spec.stdin_mode = stdin_text ? platform::StdinMode::Pipe : platform::StdinMode::Null;
  spec.output_mode = platform::OutputMode::Pipe;
  spec.own_group = true;
  spec.env_remove = kRemovedEnv;
  spec.env_set = kSetEnv;
  spec.on_stderr = bounds.on_stderr;

  auto started = platform::Process::spawn(spec);
  if (!started) return std::unexpected(SpawnFailed{});
  platform::Process& child = *started;

  // Armed before the input is written, so that the limit also covers a child
  // that never reads it. Declared after `child`: it is joined before the
  // child's destructor could kill and reap it.
  Watchdog watchdog(child, limit, bounds, stop);
  if (stdin_text) child.write_stdin_and_close(*stdin_text);
  platform::Outputs outputs = child.read_outputs(bounds.drain);
  const auto status = child.wait();
  const Ended ended = watchdog.complete();

  if (!status) return std::unexpected(Io{status.error()});
  child.reap();  // the watchdog is joined: nothing can signal this id any more
  // The pipes could not be waited on: the output is incomplete, so no verdict
  // on it would be true.
  if (outputs.error) return std::unexpected(Io{outputs.error});
  // The watchdog ends git in the same way for both; the token tells which.
  if (ended != Ended::No) {
    if (stop.stop_requested()) return std::unexpected(Cancelled{});
    if (ended == Ended::Stalled)
      return std::unexpected(Timeout{.no_progress = true, .idle = bounds.idle});
    return std::unexpected(Timeout{});
  }
  return RawRun{.status = *status,
                .stdout_bytes = std::move(outputs.stdout_bytes),
                .stderr_bytes = std::move(outputs.stderr_bytes)};
}

}  // namespace

std::expected<std::string, RunError> run_git_stoppable(std::span<const std::string> args,
                                                       std::optional<std::string_view> stdin_text,
                                                       std::chrono::nanoseconds limit,
                                                       const StopToken& stop,
                                                       const GitRunBounds& bounds,
                                                       OutputForm output) {
  auto run = run_raw(args, stdin_text, limit, stop, bounds);
  // The error is moved in place: through a std::unexpected, g++ 12 at -O3
  // warns (falsely) that the variant may be used uninitialised.
  if (!run) return std::expected<std::string, RunError>(std::unexpect, std::move(run.error()));
  if (run->status.success()) {
    if (output == OutputForm::Bytes) return std::move(run->stdout_bytes);
    std::string text = decode_utf8_lossy(std::move(run->stdout_bytes));
    trim_in_place(text);
    return text;
  }
  return std::unexpected(Nonzero{decode_utf8_lossy(std::move(run->stderr_bytes))});
}

std::expected<GitOutput, RunError> run_git_output(std::span<const std::string> args,
                                                  std::optional<std::string_view> stdin_text,
                                                  std::chrono::nanoseconds limit,
                                                  const StopToken& stop) {
  auto run = run_raw(args, stdin_text, limit, stop, GitRunBounds{});
  if (!run) return std::expected<GitOutput, RunError>(std::unexpect, std::move(run.error()));
  return GitOutput{.exit_code = run->status.code,
                   .stdout_bytes = std::move(run->stdout_bytes),
                   .stderr_text = decode_utf8_lossy(std::move(run->stderr_bytes))};
}

}  // namespace qel
