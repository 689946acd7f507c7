// Waits for what a long-running command reacts to: a change to the files of a
// working tree, a request to stop (SIGINT, SIGTERM; Ctrl-C, Ctrl-Break and
// console close on Windows), a wake-up from another thread, or a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace qel::platform {

/// What ended a wait, in the order in which they win when several are pending.
enum class Wake { Stopped, Notified, Changed, TimedOut };

/// Uses no CPU while it waits: the thread sleeps in the system's wait call
/// (poll on inotify and two pipes; WaitForMultipleObjects on Windows). Holds
/// the process's stop-signal handlers while it lives, so keep one per process.
class Watcher {
 public:
  /// Watches every directory under `root` except those named ".git" (and
  /// what they hold); an empty `root` watches no tree, only the stop request
  /// and notify(). Fails with the system's error (for example when Linux's
  /// inotify watch limit is reached).
  [[nodiscard]] static std::expected<Watcher, std::error_code> open(
      const std::filesystem::path& root);

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  /// Blocks until a stop request, a notify(), a change of a file outside
  /// ".git", or until `limit` has passed. Changes that touch only ".git"
  /// entries do not end the wait. A stop request stays pending: every later
  /// wait returns Stopped at once.
  [[nodiscard]] std::expected<Wake, std::error_code> wait(std::chrono::milliseconds limit);

  /// Ends the current or the next wait with Notified. Callable from any thread.
  void notify() noexcept;

  /// True once a stop was requested.
  [[nodiscard]] bool stop_requested() const noexcept;

 private:
  struct State;
  explicit Watcher(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace qel::platform
