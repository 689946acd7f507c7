// The watcher on Linux: one inotify on each directory of every tree, a
// self-pipe for SIGINT, SIGTERM, SIGHUP and SIGQUIT, and a pipe for notify(),
// all waited on with poll.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix_fd.h"
#include "platform/process.h"
#include "platform/watch.h"

namespace qel::platform {

namespace {

using posix::Fd;
using posix::last_error;
using posix::retry_on_eintr;

// A signal handler can reach only what is global. These four are the whole
// of it: the write end of the stop pipe, how many stops came, how many the
// process takes before it ends the way the signal ends it by default, and the
// first stop's signal, for the exit code.
std::atomic<int> g_stop_write_fd{-1};
std::atomic<int> g_stop_count{0};
std::atomic<int> g_stops_taken{1};
std::atomic<int> g_first_stop_signal{0};

// SIGHUP: the terminal or the session went away, as on logout. SIGQUIT:
// Ctrl-\ asks for the same end, without the core dump a git left running
// would outlive.
constexpr std::array<int, 4> kStopSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void on_stop_signal(int signal_number) {
  int none = 0;
  (void)g_first_stop_signal.compare_exchange_strong(none, signal_number);
  if (g_stop_count.fetch_add(1) >= g_stops_taken.load()) {
    // One request more than the watcher takes: what it does takes too long,
    // so end now the way the signal ends a process by default, and git with
    // it: in a session of its own, it would run on.
    kill_running_groups();
    (void)::signal(signal_number, SIG_DFL);
    (void)::raise(signal_number);
    return;
  }
  const int saved_errno = errno;
  const int fd = g_stop_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

[[nodiscard]] std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

void drain(int fd) {
  std::array<char, 256> buffer{};
  while (retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); }) > 0) {
  }
}

// What a directory of the tree reports: changes to its entries and to itself.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_EXCL_UNLINK;

[[nodiscard]] bool is_git_entry(std::string_view name) noexcept { return name == ".git"; }

}  // namespace

struct Watcher::State {
  // One watched directory and the trees it belongs to (several when one
  // listed tree lies inside another).
  struct Dir {
    std::filesystem::path path;
    std::vector<Root> roots;
  };

  Fd stop_read, notify_read, notify_write, inotify;
  WatchOptions options;
  // When the first stop of a watcher with a grace was reported.
  std::optional<std::chrono::steady_clock::time_point> stopping_since;
  std::unordered_map<int, Dir> dirs;  // watch descriptor -> directory
  struct RootDir {
    std::filesystem::path path;
    Depth depth;
  };
  std::map<Root, RootDir> roots;
  std::set<Root> changed;
  Root next_root = 0;
  std::array<struct sigaction, kStopSignals.size()> old_actions{};
  bool handlers_installed = false;
  bool limited = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (handlers_installed) {
      for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], &old_actions[i], nullptr);
      }
      const int fd = g_stop_write_fd.exchange(-1);
      if (fd >= 0) ::close(fd);
    }
  }

  // Watches `dir` and every directory below it but ".git" for `root`. A
  // directory that vanishes meanwhile is skipped; any other failure is
  // returned.
  [[nodiscard]] std::expected<void, std::error_code> add_tree(const std::filesystem::path& dir,
                                                              Root root) {
    if (auto added = add_dir(dir, root); !added) return added;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        dir, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
      if (is_git_entry(it->path().filename().native())) {
        it.disable_recursion_pending();
        continue;
      }
      if (auto added = add_dir(it->path(), root); !added) return added;
    }
    return {};
  }

  [[nodiscard]] std::expected<void, std::error_code> add_dir(const std::filesystem::path& dir,
                                                             Root root) {
    const bool over = options.max_watches > 0 && dirs.size() >= options.max_watches;
    if (over) errno = ENOSPC;
    const int wd = over ? -1 : ::inotify_add_watch(inotify.get(), dir.c_str(), kDirMask);
    if (wd < 0) {
      // Gone or turned into something else before it could be watched.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      // The user's limit of watches: the rest of the tree is seen by the
      // looks at the remote and the interval alone.
      if (errno == ENOSPC) {
        limited = true;
        return {};
      }
      return std::unexpected(last_error());
    }
    // Watching a directory twice gives its one watch descriptor again.
    Dir& entry = dirs[wd];
    if (entry.path.empty()) entry.path = dir;
    if (std::ranges::find(entry.roots, root) == entry.roots.end()) entry.roots.push_back(root);
    return {};
  }

  void remove(Root root) noexcept {
    for (auto it = dirs.begin(); it != dirs.end();) {
      std::erase(it->second.roots, root);
      if (it->second.roots.empty()) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    roots.erase(root);
    changed.erase(root);
  }

  // Reads the pending events; true when one of them concerns a file outside
  // ".git", whose trees join `changed`. New directories are watched from now on.
  [[nodiscard]] std::expected<bool, std::error_code> read_changes() {
    alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buffer{};
    bool any = false;
    for (;;) {
      const auto got =
          retry_on_eintr([&] { return ::read(inotify.get(), buffer.data(), buffer.size()); });
      if (got < 0) {
        if (errno == EAGAIN) return any;
        return std::unexpected(last_error());
      }
      if (got == 0) return any;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const std::string_view name = event.len > 0
                                          ? std::string_view(buffer.data() + at + sizeof event)
                                          : std::string_view{};
        at += sizeof event + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          // Events were lost, folders made meanwhile among them: assume the
          // worst and watch what is there now (watching a folder twice keeps
          // its one watch).
          any = true;
          for (const auto& [root, top] : roots) {
            changed.insert(root);
            if (top.depth == Depth::Top) continue;
            if (auto added = add_tree(top.path, root); !added)
              return std::unexpected(added.error());
          }
          continue;
        }
        if ((event.mask & IN_IGNORED) != 0) {
          dirs.erase(event.wd);
          continue;
        }
        if (is_git_entry(name)) continue;
        if ((event.mask & IN_ISDIR) == 0 && options.ignore && options.ignore(name)) continue;
        const auto dir = dirs.find(event.wd);
        // A directory of a tree no longer watched: its last events.
        if (dir == dirs.end()) continue;
        any = true;
        changed.insert(dir->second.roots.begin(), dir->second.roots.end());
        if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          // Copied: add_tree may rehash the map.
          const auto sub = dir->second.path / name;
          const auto owners = dir->second.roots;
          for (const Root root : owners) {
            if (const auto top = roots.find(root);
                top == roots.end() || top->second.depth == Depth::Top)
              continue;
            if (auto added = add_tree(sub, root); !added) return std::unexpected(added.error());
          }
        }
      }
    }
  }
};

Watcher::Watcher(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

std::expected<Watcher, std::error_code> Watcher::open(const std::filesystem::path& root,
                                                      WatchOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);

  auto notify_pipe = make_pipe();
  if (!notify_pipe) return std::unexpected(notify_pipe.error());
  state->notify_read = std::move(notify_pipe->first);
  state->notify_write = std::move(notify_pipe->second);

  auto stop_pipe = make_pipe();
  if (!stop_pipe) return std::unexpected(stop_pipe.error());
  state->stop_read = std::move(stop_pipe->first);
  g_stop_count.store(0);
  g_stops_taken.store(state->options.stop_grace.count() > 0 ? 2 : 1);
  g_stop_write_fd.store(stop_pipe->second.release());
  state->handlers_installed = true;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (::sigaction(kStopSignals[i], &action, &state->old_actions[i]) != 0) {
      return std::unexpected(last_error());
    }
  }
  Watcher watcher(std::move(state));
  if (!root.empty()) {
    if (auto added = watcher.add_root(root); !added) return std::unexpected(added.error());
  }
  return watcher;
}

std::expected<Watcher::Root, std::error_code> Watcher::add_root(const std::filesystem::path& root,
                                                                Depth depth) {
  if (!state_->inotify) {
    state_->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state_->inotify) return std::unexpected(last_error());
  }
  // Below the top a directory may vanish while it is walked; the top itself
  // must be there.
  if (std::error_code ec; !std::filesystem::is_directory(root, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  const Root id = state_->next_root++;
  state_->roots.emplace(id, State::RootDir{.path = root, .depth = depth});
  auto added = depth == Depth::Top ? state_->add_dir(root, id) : state_->add_tree(root, id);
  if (!added) {
    state_->remove(id);
    return std::unexpected(added.error());
  }
  return id;
}

void Watcher::remove_root(Root root) noexcept { state_->remove(root); }

std::vector<Watcher::Root> Watcher::take_changed() {
  std::vector<Root> taken(state_->changed.begin(), state_->changed.end());
  state_->changed.clear();
  return taken;
}

std::expected<Wake, std::error_code> Watcher::wait(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
  auto wait_until = until;
  for (;;) {
    if (const int stops = g_stop_count.load(); stops > 0) {
      drain(state_->stop_read.get());
      const auto grace = state_->options.stop_grace;
      if (grace.count() <= 0 || stops >= 2) return Wake::Stopped;
      const auto since = state_->stopping_since;
      if (!since) {
        state_->stopping_since = Clock::now();
        return Wake::Stopping;
      }
      const auto final_at = *since + grace;
      if (Clock::now() >= final_at) return Wake::Stopped;
      wait_until = std::min(until, final_at);
    }
    std::array<pollfd, 3> fds{{
        {.fd = state_->stop_read.get(), .events = POLLIN, .revents = 0},
        {.fd = state_->notify_read.get(), .events = POLLIN, .revents = 0},
        {.fd = state_->inotify.get(), .events = POLLIN, .revents = 0},
    }};
    const nfds_t count = state_->inotify ? 3 : 2;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_until - Clock::now());
    const int timeout =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;  // the stop flag is read at the top
      return std::unexpected(last_error());
    }
    if (ready == 0) {
      if (Clock::now() >= until) return Wake::TimedOut;
      continue;
    }
    if (fds[0].revents != 0) continue;  // read as Stopped at the top
    if (fds[1].revents != 0) {
      drain(state_->notify_read.get());
      return Wake::Notified;
    }
    if (fds[2].revents != 0) {
      auto changed = state_->read_changes();
      if (!changed) return std::unexpected(changed.error());
      if (*changed) return Wake::Changed;
    }
  }
}

void Watcher::notify() noexcept {
  const char byte = 1;
  [[maybe_unused]] const auto written =
      retry_on_eintr([&] { return ::write(state_->notify_write.get(), &byte, 1); });
}

bool Watcher::watches_limited() const noexcept { return state_->limited; }

bool Watcher::stop_requested() const noexcept { return g_stop_count.load() > 0; }

int first_stop_signal() noexcept { return g_first_stop_signal.load(); }

}  // namespace qel::platform
