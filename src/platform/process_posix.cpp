#if defined(_WIN32)
#error "process_posix.cpp is for POSIX"
#endif  // defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix_fd.h"
#include "platform/process.h"
#include "platform/running_groups_posix.h"

namespace qel::platform {
namespace {

using posix::Fd;
using posix::last_error;
using posix::retry_on_eintr;
using Clock = std::chrono::steady_clock;

// Where the child's end cannot be polled (no process descriptor), how often
// read_outputs() looks whether the child itself has ended while its pipes stay
// open: a daemon it started may hold them for ever. It bounds the delay before
// the drain begins, and costs a wake-up this often while git runs.
constexpr std::chrono::milliseconds kExitCheckInterval{50};

/// A descriptor that polls readable once the process `pid` (our unreaped
/// child) has ended, where the system has them (Linux 5.3); else none. It is
/// close-on-exec.
[[nodiscard]] Fd open_exit_descriptor(pid_t pid) noexcept {
#if defined(SYS_pidfd_open)
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

struct Pipe {
  Fd read;
  Fd write;
};

/// Moves a descriptor above the standard streams, so that wiring the child's
/// streams 0, 1 and 2 can never overwrite one of our own pipe ends.
[[nodiscard]] std::expected<Fd, std::error_code> above_std_streams(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(last_error());
  return Fd(moved);
}

/// A pipe whose ends are close-on-exec: a child that another thread starts at
/// the same moment must not inherit them, or our read would wait for that
/// unrelated child to end.
[[nodiscard]] std::expected<Pipe, std::error_code> make_pipe(int extra_flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return std::unexpected(last_error());
  auto read = above_std_streams(Fd(fds[0]));
  auto write = above_std_streams(Fd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

void set_nonblocking(const Fd& fd) noexcept {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

/// A close action for each of our descriptors above the standard streams that
/// lacks close-on-exec, as /dev/fd lists them now: the fallback where the
/// system has no close-from action. One that another thread opens between this
/// listing and the spawn still reaches the child.
[[maybe_unused]] [[nodiscard]] int add_close_of_inheritable(posix_spawn_file_actions_t* actions) {
  DIR* const dir = ::opendir("/dev/fd");
  if (dir == nullptr) return errno;
  const int own = ::dirfd(dir);
  int error = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this stream is ours alone.
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    error = ::posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
    if (error != 0) break;
  }
  ::closedir(dir);
  return error;
}

/// Closes every descriptor above the standard streams in the child: those of
/// the host application that lack close-on-exec (sockets, files, other
/// libraries' pipes) must not reach git and the daemons it may leave running.
[[nodiscard]] int add_close_above_std_streams(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  return add_close_of_inheritable(actions);
#endif
}

/// The name of a "NAME=VALUE" entry.
[[nodiscard]] std::string_view variable_name(std::string_view entry) noexcept {
  return entry.substr(0, entry.find('='));
}

/// Our environment less the variables named in `removed` and those that `set`
/// replaces, then `set`, as an envp array. The spawn copies `set` into the
/// child; until then `strings` holds it.
[[nodiscard]] std::vector<char*> environment_without(std::span<const std::string_view> removed,
                                                     std::span<const std::string_view> set,
                                                     std::vector<std::string>& strings) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = variable_name(*entry);
    const bool replaced = std::ranges::any_of(
        set, [&](std::string_view wanted) { return variable_name(wanted) == name; });
    if (!replaced && std::ranges::find(removed, name) == removed.end()) env.push_back(*entry);
  }
  strings.assign(set.begin(), set.end());
  for (std::string& entry : strings) env.push_back(entry.data());
  env.push_back(nullptr);
  return env;
}

/// posix_spawn's attribute and file-action objects, destroyed with their owner.
class SpawnSetup {
 public:
  SpawnSetup() noexcept {
    attr_error_ = ::posix_spawnattr_init(&attr_);
    actions_error_ = ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  [[nodiscard]] int init_error() const noexcept {
    return attr_error_ != 0 ? attr_error_ : actions_error_;
  }
  posix_spawnattr_t* attr() noexcept { return &attr_; }
  posix_spawn_file_actions_t* actions() noexcept { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  int attr_error_ = -1;
  int actions_error_ = -1;
};

/// Blocks SIGPIPE on the calling thread while it writes to a pipe whose reader
/// may be gone, and swallows the SIGPIPE such a write raised, so that the write
/// fails with EPIPE instead of ending the whole process.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    // One already pending is not ours to swallow; a second would merge with it.
    already_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !already_pending_) {
      const timespec no_wait{};
      (void)retry_on_eintr([&] { return ::sigtimedwait(&pipe_only_, nullptr, &no_wait); });
    }
    (void)::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void note_epipe() noexcept { raised_ = true; }

 private:
  sigset_t pipe_only_{};
  sigset_t old_mask_{};
  bool already_pending_ = false;
  bool raised_ = false;
};

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

/// Unmaps one block of output.
struct Unmap {
  void operator()(char* block) const noexcept { (void)::munmap(block, kBlockSize); }
};

/// One block of output, mapped on its own: unmapping it gives its memory back
/// to the system at once, whereas malloc may keep a block freed from the middle
/// of its heap, and the output would be held twice while it is joined.
using Block = std::unique_ptr<char, Unmap>;

[[nodiscard]] Block map_block() {
  void* const block =
      ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return Block(static_cast<char*>(block));
}

/// The output of one stream, collected in blocks of fixed size: one growing
/// string would be zero-filled ahead of each read and, at each doubling, hold
/// the old and the new buffer at once.
class BlockSink {
 public:
  /// Reads what is available from `fd`; at the end of the stream, or on a read
  /// error (which we treat as its end), closes `fd`. The bytes that came,
  /// valid until the next call.
  std::string_view read_available(Fd& fd) {
    if (last_used_ == kBlockSize) {
      blocks_.push_back(map_block());
      last_used_ = 0;
    }
    char* const free_space = blocks_.back().get() + last_used_;
    const ssize_t n =
        retry_on_eintr([&] { return ::read(fd.get(), free_space, kBlockSize - last_used_); });
    if (n > 0) {
      last_used_ += static_cast<std::size_t>(n);
      total_ += static_cast<std::size_t>(n);
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();
    return n > 0 ? std::string_view(free_space, static_cast<std::size_t>(n)) : std::string_view();
  }

  /// The whole output in one string of exactly its size; each block is
  /// unmapped as soon as it is copied, so the output is held about once.
  [[nodiscard]] std::string join() {
    std::string out;
    out.reserve(total_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      out.append(blocks_[i].get(), i + 1 == blocks_.size() ? last_used_ : kBlockSize);
      blocks_[i].reset();
    }
    blocks_.clear();
    last_used_ = kBlockSize;
    total_ = 0;
    return out;
  }

 private:
  std::vector<Block> blocks_;
  std::size_t last_used_ = kBlockSize;  // bytes in the last block; "full" when there is none
  std::size_t total_ = 0;
};

[[nodiscard]] ExitStatus to_exit_status(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return {info.si_status};
  return {128 + info.si_status};  // CLD_KILLED or CLD_DUMPED
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool own_group = true;
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
  // The self-pipe through which kill_tree() wakes a thread blocked in poll.
  Fd wake_read;
  Fd wake_write;
  // Polls readable once the child has ended; reset once that was seen.
  Fd exit_watch;
  // The watcher's own descriptors, so that the child's end wakes it as it
  // wakes the reader and nothing has to pass between the two threads on
  // success: the child's end, copies of our output ends (polled for the
  // hang-up alone: the reader closes its own at any time) and the pipe of
  // wake_watcher(). The first three are reset once seen.
  Fd watch_exit;
  Fd watch_out;
  Fd watch_err;
  Fd watcher_wake_read;
  Fd watcher_wake_write;
  // Whether watch() can see the run settle: the child's end can be polled
  // and each output end has its copy.
  bool watch_settles = false;
  // Filled while writing stdin too, so that a chatty child never blocks.
  BlockSink stdout_sink;
  BlockSink stderr_sink;
  std::function<void(std::string_view)> on_stderr;
  std::atomic<bool> killed{false};
  // When bytes last came on either output, as steady-clock ticks.
  std::atomic<Clock::rep> last_output{Clock::now().time_since_epoch().count()};
  std::optional<ExitStatus> exit_status;
  // Orders kill_tree() against reap(): a signal must never reach a reused id.
  std::mutex reap_mutex;
  bool reaped = false;

  // Which of our pipe ends poll found ready (or hung up); `error` is poll's
  // own failure other than EINTR, after which nothing can be waited for.
  struct Ready {
    bool in = false, out = false, err = false, wake = false, exited = false;
    int error = 0;
  };

  /// Polls the output pipes, the wake-up pipe and, while `writing`, stdin;
  /// waits at most `timeout_ms` (-1: no limit). EINTR reads as nothing ready.
  [[nodiscard]] Ready poll_once(bool writing, int timeout_ms) const {
    pollfd fds[5];
    nfds_t count = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (writing && stdin_write) {
      in_at = static_cast<int>(count);
      fds[count++] = {stdin_write.get(), POLLOUT, 0};
    }
    if (stdout_read) {
      out_at = static_cast<int>(count);
      fds[count++] = {stdout_read.get(), POLLIN, 0};
    }
    if (stderr_read) {
      err_at = static_cast<int>(count);
      fds[count++] = {stderr_read.get(), POLLIN, 0};
    }
    const int wake_at = static_cast<int>(count);
    fds[count++] = {wake_read.get(), POLLIN, 0};
    int exit_at = -1;
    if (!writing && exit_watch) {
      exit_at = static_cast<int>(count);
      fds[count++] = {exit_watch.get(), POLLIN, 0};
    }

    Ready ready;
    const int polled = ::poll(fds, count, timeout_ms);
    if (polled < 0 && errno != EINTR) ready.error = errno;
    if (polled <= 0) return ready;  // time-out, or EINTR: the caller loops
    const auto hit = [&](int at) { return at >= 0 && fds[at].revents != 0; };
    ready.in = hit(in_at);
    ready.out = hit(out_at);
    ready.err = hit(err_at);
    ready.wake = hit(wake_at);
    ready.exited = hit(exit_at);
    return ready;
  }

  /// Whether the child has ended (it stays unreaped). One that is no longer
  /// our child (reaped behind our back) has ended too.
  [[nodiscard]] bool has_ended() const noexcept {
    siginfo_t info{};
    const int result = retry_on_eintr([&] {
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    return result != 0 || info.si_pid != 0;
  }

  /// Opens the watcher's view of the child; without all of it, watch() sees
  /// only its deadline and wake_watcher().
  void arm_watcher() noexcept {
    watch_exit = open_exit_descriptor(pid);
    watch_settles = static_cast<bool>(watch_exit);
    const auto copy = [&](const Fd& ours, Fd& copied) {
      if (!ours) return;
      copied = Fd(::fcntl(ours.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!copied) watch_settles = false;
    };
    copy(stdout_read, watch_out);
    copy(stderr_read, watch_err);
  }

  [[nodiscard]] bool watch_settled() const noexcept {
    return watch_settles && !watch_exit && !watch_out && !watch_err;
  }

  static void drain_pipe(const Fd& fd) noexcept {
    char buffer[64];
    while (::read(fd.get(), buffer, sizeof buffer) > 0) {
    }
  }

  void drain_wake_pipe() const noexcept { drain_pipe(wake_read); }

  void read_ready(const Ready& ready) {
    bool came = false;
    if (ready.out) came = !stdout_sink.read_available(stdout_read).empty();
    if (ready.err) {
      const std::string_view piece = stderr_sink.read_available(stderr_read);
      if (!piece.empty() && on_stderr) on_stderr(piece);
      came = !piece.empty() || came;
    }
    if (came) last_output.store(Clock::now().time_since_epoch().count());
    if (ready.wake) drain_wake_pipe();
  }
};

Process::Process(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));  // ends our current child, if any
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_ || state_->reaped) return;
  if (!state_->exit_status) kill_tree();
  if (state_->own_group) forget_group(state_->pid);
  siginfo_t info{};
  (void)retry_on_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED); });
  state_->reaped = true;
}

std::expected<Process, std::error_code> Process::spawn(const ProcessSpec& spec) {
  auto state = std::make_unique<State>();
  state->own_group = spec.own_group;
  state->on_stderr = spec.on_stderr;

  auto wake = make_pipe(O_NONBLOCK);
  if (!wake) return std::unexpected(wake.error());
  state->wake_read = std::move(wake->read);
  state->wake_write = std::move(wake->write);
  auto watcher_wake = make_pipe(O_NONBLOCK);
  if (!watcher_wake) return std::unexpected(watcher_wake.error());
  state->watcher_wake_read = std::move(watcher_wake->read);
  state->watcher_wake_write = std::move(watcher_wake->write);

  SpawnSetup setup;
  if (const int error = setup.init_error(); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  posix_spawn_file_actions_t* actions = setup.actions();
  int wiring_error = 0;
  const auto wire = [&](int result) {
    if (wiring_error == 0) wiring_error = result;
  };

  // The child's ends live only until the spawn is done; ours go into `state`.
  Fd child_stdin, child_stdout, child_stderr;
  switch (spec.stdin_mode) {
    case StdinMode::Pipe: {
      auto in = make_pipe();
      if (!in) return std::unexpected(in.error());
      child_stdin = std::move(in->read);
      state->stdin_write = std::move(in->write);
      // Only our end: the child's end is a separate open file and stays blocking.
      set_nonblocking(state->stdin_write);
      wire(::posix_spawn_file_actions_adddup2(actions, child_stdin.get(), STDIN_FILENO));
      break;
    }
    case StdinMode::Null:
      wire(::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
      break;
    case StdinMode::Inherit: break;
  }
  if (spec.output_mode == OutputMode::Pipe) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    child_stdout = std::move(out->write);
    child_stderr = std::move(err->write);
    state->stdout_read = std::move(out->read);
    state->stderr_read = std::move(err->read);
    // dup2 clears close-on-exec on the copy, so exactly these reach the child.
    wire(::posix_spawn_file_actions_adddup2(actions, child_stdout.get(), STDOUT_FILENO));
    wire(::posix_spawn_file_actions_adddup2(actions, child_stderr.get(), STDERR_FILENO));
  } else {
    wire(::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    wire(::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }

  // A new session: no controlling terminal (a password prompt fails at once
  // instead of waiting for a keyboard), and a process group of its own that
  // kill_tree() can end as a whole. The child also starts with no signal
  // blocked and SIGPIPE at its default, whatever this thread had.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) flags |= POSIX_SPAWN_SETSID;
  sigset_t no_signals, pipe_only;
  sigemptyset(&no_signals);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  wire(::posix_spawnattr_setflags(setup.attr(), flags));
  wire(::posix_spawnattr_setsigmask(setup.attr(), &no_signals));
  wire(::posix_spawnattr_setsigdefault(setup.attr(), &pipe_only));
  wire(add_close_above_std_streams(actions));  // after the dup2s, which read our ends
  if (wiring_error != 0)
    return std::unexpected(std::error_code(wiring_error, std::system_category()));

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env;
  std::vector<std::string> env_strings;
  if (!spec.env_remove.empty() || !spec.env_set.empty()) {
    env = environment_without(spec.env_remove, spec.env_set, env_strings);
  }
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, spec.program.c_str(), actions, setup.attr(), argv.data(),
                                   env.empty() ? environ : env.data());
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  state->pid = pid;
  if (spec.own_group) note_group(pid);
  state->exit_watch = open_exit_descriptor(pid);
  state->arm_watcher();
  return Process(std::move(state));
}

std::uint32_t Process::id() const noexcept { return static_cast<std::uint32_t>(state_->pid); }

void Process::write_stdin_and_close(std::string_view text) noexcept {
  State& s = *state_;
  if (!s.stdin_write) return;
  SigpipeGuard sigpipe;
  try {
    // Keep draining the output pipes while writing: a child that answers before
    // it has read all its input would otherwise block us both.
    while (!text.empty() && s.stdin_write && !s.killed.load()) {
      const State::Ready ready = s.poll_once(/*writing=*/true, -1);
      if (ready.error != 0) break;  // nothing to wait on; read_outputs() reports it
      s.read_ready(ready);
      if (!ready.in) continue;
      const ssize_t n =
          retry_on_eintr([&] { return ::write(s.stdin_write.get(), text.data(), text.size()); });
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == EPIPE) sigpipe.note_epipe();
        break;  // the child is gone or closed its input; that is not our failure
      }
    }
  } catch (...) {
    // Out of memory while buffering output: give up on the input, not the run.
  }
  s.stdin_write.reset();  // the child sees the end of its input
}

Outputs Process::read_outputs(std::chrono::milliseconds grace) {
  State& s = *state_;
  s.stdin_write.reset();
  Outputs outputs;
  // The grace starts at the kill, or once the child itself has ended: what
  // still holds the pipes then is a descendant, and it is not ours to wait for.
  // Not yet started: the time point's maximum. (A plain time point: clang-tidy
  // 16's optional-access analysis of this loop could run for ever.)
  constexpr Clock::time_point kNotStarted = Clock::time_point::max();
  Clock::time_point give_up = kNotStarted;
  // Without a process descriptor to poll, we look every kExitCheckInterval.
  const bool polled_exit = static_cast<bool>(s.exit_watch);
  Clock::time_point next_exit_check = Clock::now() + kExitCheckInterval;
  while (s.stdout_read || s.stderr_read) {
    const Clock::time_point now = Clock::now();
    const bool giving_up = give_up != kNotStarted;
    if (!giving_up && s.killed.load()) give_up = now + grace;
    if (!giving_up && !polled_exit && now >= next_exit_check) {
      if (s.has_ended()) give_up = now + grace;
      next_exit_check = now + kExitCheckInterval;
    }
    int timeout_ms = -1;
    if (give_up != kNotStarted || !polled_exit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          (give_up != kNotStarted ? give_up : next_exit_check) - now);
      if (give_up != kNotStarted && left.count() <= 0) break;
      timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const State::Ready ready = s.poll_once(/*writing=*/false, timeout_ms);
    if (ready.error != 0) {
      // Retrying at once would spin; the output is incomplete, and we say so.
      outputs.error = std::error_code(ready.error, std::system_category());
      break;
    }
    if (ready.exited) {
      s.exit_watch.reset();  // it stays readable: polled again, it would spin
      if (give_up == kNotStarted) give_up = Clock::now() + grace;
    }
    s.read_ready(ready);
  }
  // After the grace a descendant may still hold the pipes; we stop listening.
  s.stdout_read.reset();
  s.stderr_read.reset();
  outputs.stdout_bytes = s.stdout_sink.join();
  outputs.stderr_bytes = s.stderr_sink.join();
  return outputs;
}

std::expected<ExitStatus, std::error_code> Process::wait() {
  State& s = *state_;
  if (s.exit_status) return *s.exit_status;
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its id stays ours until reap().
  const int result = retry_on_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT); });
  if (result != 0) {
    const std::error_code error = last_error();
    if (error.value() == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored): its id is no longer ours to signal.
      const std::lock_guard lock(s.reap_mutex);
      s.reaped = true;
    }
    return std::unexpected(error);
  }
  s.exit_status = to_exit_status(info);
  return *s.exit_status;
}

void Process::terminate_tree() noexcept {
  State& s = *state_;
  const std::lock_guard lock(s.reap_mutex);
  if (s.reaped) return;
  (void)::kill(s.own_group ? -s.pid : s.pid, SIGTERM);
}

void Process::kill_tree() noexcept {
  State& s = *state_;
  {
    const std::lock_guard lock(s.reap_mutex);
    if (s.reaped) return;
    // While the leader is unreaped its id names our group and nothing else.
    (void)::kill(s.own_group ? -s.pid : s.pid, SIGKILL);
  }
  s.killed.store(true);
  const char byte = 1;
  (void)::write(s.wake_write.get(), &byte, 1);  // non-blocking; a full pipe already wakes
}

Process::Watched Process::watch(std::optional<Clock::time_point> deadline) noexcept {
  State& s = *state_;
  while (!s.watch_settled()) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {s.watcher_wake_read.get(), POLLIN, 0};
    // Each stays ready once it was: polled again after that, it would spin.
    std::array<Fd*, 4> watched{};
    for (Fd* fd : {&s.watch_exit, &s.watch_out, &s.watch_err}) {
      if (!*fd) continue;
      watched[count] = fd;
      // No events asked of an output end: only its hang-up (no writer left)
      // is reported, never the data that the reader is about to take.
      fds[count++] = {fd->get(), static_cast<short>(fd == &s.watch_exit ? POLLIN : 0), 0};
    }
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Watched::Expired;
      timeout_ms =
          static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    const int polled = ::poll(fds, count, timeout_ms);
    if (polled < 0) {
      // Retrying at once would spin; the deadline is still kept, less exactly.
      if (errno != EINTR) std::this_thread::sleep_for(kExitCheckInterval);
      continue;
    }
    if (polled == 0) continue;  // the deadline, seen at the top
    if (fds[0].revents != 0) {
      State::drain_pipe(s.watcher_wake_read);
      return Watched::Woken;
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents != 0) watched[i]->reset();
    }
  }
  return Watched::Settled;
}

void Process::wake_watcher() noexcept {
  const char byte = 1;
  // Non-blocking; a full pipe already wakes.
  (void)::write(state_->watcher_wake_write.get(), &byte, 1);
}

Clock::time_point Process::last_output() const noexcept {
  return Clock::time_point(Clock::duration(state_->last_output.load()));
}

void Process::reap() noexcept {
  State& s = *state_;
  const std::lock_guard lock(s.reap_mutex);
  if (s.reaped) return;
  if (s.own_group) forget_group(s.pid);
  siginfo_t info{};
  (void)retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED); });
  s.reaped = true;
}

}  // namespace qel::platform
