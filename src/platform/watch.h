// Waits for what a long-running command reacts to: a change to the files of
// one or several working trees, a request to stop (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT; Ctrl-C, Ctrl-Break and console close on Windows), a wake-up from
// another thread, or a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::platform {

/// What ended a wait, in the order in which they win when several are pending.
/// Stopping: the first stop request of a watcher with a stop grace, reported
/// once; Stopped: the stop is final.
enum class Wake { Stopped, Stopping, Notified, Changed, TimedOut };

struct WatchOptions {
  /// Changes of files whose own name (no folder) this says true for end no
  /// wait: editors' swap and lock files. Empty: every file counts.
  std::function<bool(std::string_view name)> ignore;
  /// Zero: the first stop request is final. Otherwise the first one ends a
  /// wait with Stopping, and the stop turns final at a second request or
  /// once this time has passed (on Windows at most what the system leaves a
  /// console on close and logoff). A third request ends the process at once.
  std::chrono::milliseconds stop_grace{0};
  /// Non-zero: a watch beyond this many fails as at the system's limit of
  /// watches (Linux's inotify), for tests of what is done then. Zero: the
  /// system's limit alone.
  std::size_t max_watches = 0;
};

/// How much of a directory a watcher's tree takes.
enum class Depth {
  Tree,  // the directory and every directory below it
  Top,   // the directory's own entries only (a repository's top, say)
};

/// Uses no CPU while it waits: the thread sleeps in the system's wait call
/// (poll on inotify and two pipes; WaitForMultipleObjects on Windows). Holds
/// the process's stop-signal handlers while it lives, so keep one per process.
class Watcher {
 public:
  /// Names one tree of a watcher; never reused within it.
  using Root = std::size_t;

  /// Watches every directory under `root` except those named ".git" (and
  /// what they hold) as the tree 0; an empty `root` watches no tree, only
  /// the stop request and notify(). Fails with the system's error; the limit
  /// of watches is none: the folders beyond it go unwatched (see
  /// watches_limited()).
  [[nodiscard]] static std::expected<Watcher, std::error_code> open(
      const std::filesystem::path& root, WatchOptions options = {});

  /// Watches one more tree, as open() does its root (with Depth::Top only
  /// the directory's own entries); all trees share the one wait. Fails with
  /// the system's error, the watcher unchanged.
  [[nodiscard]] std::expected<Root, std::error_code> add_root(const std::filesystem::path& root,
                                                              Depth depth = Depth::Tree);

  /// Stops watching a tree (one that is gone, or that is to be watched anew).
  void remove_root(Root root) noexcept;

  /// The trees with changes since the last call, each once, in no order. A
  /// tree whose top directory went away counts as changed.
  [[nodiscard]] std::vector<Root> take_changed();

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  /// Blocks until a stop request, a notify(), a change of a file outside
  /// ".git" in any of the trees, or until `limit` has passed. Changes that touch only ".git"
  /// entries do not end the wait. A final stop stays pending: every later
  /// wait returns Stopped at once.
  [[nodiscard]] std::expected<Wake, std::error_code> wait(std::chrono::milliseconds limit);

  /// Ends the current or the next wait with Notified. Callable from any thread.
  void notify() noexcept;

  /// True once the system's limit of watches left some folders unwatched
  /// (Linux's inotify); their changes end no wait. Never on Windows.
  [[nodiscard]] bool watches_limited() const noexcept;

  /// True once a stop was requested, final or not.
  [[nodiscard]] bool stop_requested() const noexcept;

 private:
  struct State;
  explicit Watcher(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

/// The signal of the process's first stop request that a watcher took, 0
/// when none came. On Windows Ctrl-C counts as SIGINT (2), every other
/// console event as SIGTERM (15), so that exit codes read alike.
[[nodiscard]] int first_stop_signal() noexcept;

}  // namespace qel::platform
