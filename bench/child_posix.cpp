/*
 * Runs helper processes to their end and hands back their output, exit status and resource usage.
 * run_captured ties the steps together: it opens /dev/null and two pipes, start_child puts them on
 * the child's standard streams, drain empties both pipes and wait_child reaps the process. The
 * order matters: a child blocked on a full pipe cannot exit, so draining comes before waiting.
 * git_checked and time_sh build on run_captured, the first throwing on failure and the second
 * timing the whole call.
 */
#if defined(_WIN32)
#error "child_posix.cpp is for POSIX"
#endif  // defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "child.h"
#include "measure.h"

extern char** environ;

namespace qel::bench {
namespace {

using platform::posix::last_error;

// Destroys posix_spawn's file actions however start_child leaves.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  // A copy would destroy the same actions a second time.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec as it creates the pipe, so no child started from another thread in
  // between can inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<Fd, std::error_code> open_null() {
  int fd = retry_on_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

// `argv` needs at least one entry, since its first is the program to look up. The pointer arrays
// borrow the strings of `argv` and `env`, which outlive the spawn call.
std::expected<pid_t, std::error_code> start_child(const std::vector<std::string>& argv,
                                                  ChildFds fds,
                                                  const std::vector<std::string>& env) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  char** environment = environ;
  // A non-empty `env` replaces the whole environment rather than adding to it; environment_with
  // builds a complete one from a few overrides.
  if (!env.empty()) {
    envp.reserve(env.size() + 1);
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    environment = envp.data();
  }

  FileActions actions;
  const std::array<std::pair<int, int>, 3> streams{{{fds.in, 0}, {fds.out, 1}, {fds.err, 2}}};
  for (auto [from, to] : streams) {
    // A stream left at -1 gets no action, so the child inherits the parent's.
    if (from >= 0) posix_spawn_file_actions_adddup2(&actions.actions, from, to);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions.actions, nullptr, args.data(), environment);
  // posix_spawnp returns its error number instead of setting errno, so last_error() would not
  // serve here.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

bool Ended::success() const noexcept { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::expected<Ended, std::error_code> wait_child(pid_t pid) {
  Ended ended;
  // wait4 also fills in the usage of this one child, which the peak memory row reads.
  if (retry_on_eintr([&] { return ::wait4(pid, &ended.status, 0, &ended.usage); }) < 0) {
    return std::unexpected(last_error());
  }
  return ended;
}

std::expected<void, std::error_code> drain(int out_fd, std::string& out, int err_fd,
                                           std::string& err) {
  std::array<pollfd, 2> polled{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer;
  // Counts the entries of `polled` whose fd is not yet negative; the loop ends when both streams
  // have reached their end.
  int open_count = 2;
  while (open_count > 0) {
    if (retry_on_eintr([&] { return ::poll(polled.data(), polled.size(), -1); }) < 0) {
      return std::unexpected(last_error());
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read that returns 0 is what retires the entry.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      ssize_t got =
          retry_on_eintr([&] { return ::read(polled[i].fd, buffer.data(), buffer.size()); });
      if (got < 0) return std::unexpected(last_error());
      if (got == 0) {
        // A negative fd makes poll skip the entry from now on.
        polled[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  return {};
}

std::expected<Captured, std::error_code> run_captured(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env) {
  auto null = open_null();
  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  if (!null) return std::unexpected(null.error());
  if (!out_pipe) return std::unexpected(out_pipe.error());
  if (!err_pipe) return std::unexpected(err_pipe.error());

  auto pid =
      start_child(argv, {null->get(), out_pipe->write_end.get(), err_pipe->write_end.get()}, env);
  if (!pid) return std::unexpected(pid.error());
  // Close our write ends now, or the reads below never see the end of the output.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  null->reset();

  Captured captured;
  auto drained =
      drain(out_pipe->read_end.get(), captured.out, err_pipe->read_end.get(), captured.err);
  // Waits before either result is checked, so the child is reaped on the drain's error path too.
  auto ended = wait_child(*pid);
  if (!drained) return std::unexpected(drained.error());
  if (!ended) return std::unexpected(ended.error());
  captured.ended = *ended;
  return captured;
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env = overrides;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& override_entry : overrides) {
      auto name_len = override_entry.find('=');
      // The comparison includes the '=', so an override "PATH=/x" replaces "PATH=/bin" but leaves
      // "PATHEXT=a" alone. An override without '=' replaces nothing, because name_len is then npos
      // and no entry is longer.
      if (text.size() > name_len && text.substr(0, name_len + 1) ==
                                        std::string_view(override_entry).substr(0, name_len + 1)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(text);
  }
  return env;
}

std::string git_checked(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto captured = run_captured(argv);
  // Covers both a git that could not be run, where no standard error exists to quote, and one that
  // ended badly.
  if (!captured || !captured->ended.success()) {
    std::string command;
    for (const auto& arg : argv) command += ' ' + arg;
    throw std::runtime_error("git failed:" + command + (captured ? ": " + captured->err : ""));
  }
  return captured->out;
}

double time_sh(const std::string& script, bool& ok) {
  std::optional<Captured> captured;
  // The figure includes starting sh, reading both pipes and reaping. `captured` stays empty if the
  // run itself fails.
  const double ns = time_ns([&] {
    auto result = run_captured({"sh", "-c", script});
    if (result) captured = std::move(*result);
  });
  // Once false, `ok` stays false, so one flag can gather the outcome of many runs.
  ok = ok && captured && captured->ended.success();
  return ns;
}

}  // namespace qel::bench
