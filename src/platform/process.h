// Starts a child program with redirected standard streams, reads it and waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::platform {

enum class StdinMode { Null, Pipe, Inherit };
enum class OutputMode { Pipe, Null };

struct ProcessSpec {
  std::string program;            // looked up on the executable search path
  std::vector<std::string> args;  // UTF-8; each becomes exactly one argv entry
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode output_mode = OutputMode::Pipe;  // stdout and stderr alike
  // Runs the child in a group of its own (POSIX session, Windows job) so that
  // kill_tree() also reaches the processes it starts.
  bool own_group = true;
  // Variables left out of the child's environment, which is otherwise ours
  // unchanged; ours is never changed. Matched as the OS matches names (exactly
  // on POSIX, ignoring case on Windows). The names must outlive spawn().
  std::span<const std::string_view> env_remove{};
  // Variables set in the child's environment, each "NAME=VALUE"; one of ours
  // of the same name is replaced. The texts must outlive spawn().
  std::span<const std::string_view> env_set{};
  // Given each piece of standard error as it comes (git's progress), on the
  // thread that reads the outputs; it must not throw. All of it is also in
  // Outputs::stderr_bytes.
  std::function<void(std::string_view)> on_stderr{};
};

struct ExitStatus {
  int code = 0;  // the exit code; 128 + signal number for a child killed by a signal
  [[nodiscard]] bool success() const noexcept { return code == 0; }
};

struct Outputs {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Set when waiting on the pipes failed: the outputs are then incomplete.
  std::error_code error;
};

/// A started child. Owns its pipe ends and keeps the child unreaped (its id
/// cannot be reused) until `reap()` or destruction; the destructor kills a
/// child that is still running and reaps it, so no orphan or zombie is left.
///
/// On Windows the child's ends of its pipes are inheritable during the
/// CreateProcessW call that starts it, and only then: a program that another
/// thread of the host starts with inheritance at that moment (system(),
/// _wspawn, a framework's process class) may get copies of them, and
/// read_outputs() then waits until that program ends, or for at most the
/// grace once our child has ended or was killed. Children started through
/// this class never get them.
class Process {
 public:
  /// Starts the child, or returns the system's error when it cannot start.
  [[nodiscard]] static std::expected<Process, std::error_code> spawn(const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  [[nodiscard]] std::uint32_t id() const noexcept;

  /// Writes all of `text` to the child's standard input (StdinMode::Pipe), then
  /// closes it. Write failures (the child already gone) are ignored.
  void write_stdin_and_close(std::string_view text) noexcept;

  /// Reads stdout and stderr concurrently, each to its end, with no size cap.
  /// Once kill_tree() was called, or once the child itself has ended,
  /// keeps reading for at most `grace` and then gives up on pipes that a
  /// descendant (a daemon, a runaway) still holds open. What the child wrote
  /// just before it ended may still be in the pipes then: a caller that needs
  /// all of it gives a grace of a moment at least, never zero.
  [[nodiscard]] Outputs read_outputs(std::chrono::milliseconds grace);

  /// Waits without limit for the child to end; does not release its id.
  [[nodiscard]] std::expected<ExitStatus, std::error_code> wait();

  /// Asks the child and its group to end: SIGTERM on POSIX, which lets git
  /// remove its lock files. Windows has no such request for a console-less
  /// child, so there it is kill_tree(). Safe as kill_tree() is.
  void terminate_tree() noexcept;

  /// Forcibly ends the child and its group. Safe to call from another thread
  /// while read_outputs() or wait() runs, and at any time before reap().
  void kill_tree() noexcept;

  /// What watch() saw.
  enum class Watched { Settled, Expired, Woken };

  /// For the one thread that watches the child under a limit (the runner's
  /// watchdog): blocks until the child has ended and no writer is left on its
  /// output pipes (Settled: the run is as good as over; POSIX with a process
  /// descriptor only), until `deadline` (none: no limit) passes (Expired), or
  /// until wake_watcher() is called (Woken; a wake-up given before the call
  /// is kept for it). Only one thread may call it at a time.
  [[nodiscard]] Watched watch(
      std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;

  /// Wakes watch() from any thread, during or before the call.
  void wake_watcher() noexcept;

  /// When the child last wrote anything to its standard output or error that
  /// read_outputs() took (its start until then). Safe from any thread: the
  /// runner's watchdog reads it to tell a stalled child from a slow one.
  [[nodiscard]] std::chrono::steady_clock::time_point last_output() const noexcept;

  /// Releases the ended child's id. Call only after wait() succeeded and no
  /// other thread can call kill_tree() any more.
  void reap() noexcept;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

/// Kills, with every process in them, the groups of the children that run now
/// in their own group. Async-signal-safe: for a stop signal's handler that is
/// about to end the process, so that no child outlives it. On Windows the job
/// of each child does this when the process ends; there this does nothing.
void kill_running_groups() noexcept;

}  // namespace qel::platform
