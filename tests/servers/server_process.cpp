/*
 * Spawns a server as leader of its own process group and ends that group on destruction. Whoever
 * starts it polls running(), which also reaps the leader once it has ended; `reaped_` records
 * this, so the destructor does not wait for it twice.
 */
#include "servers/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qel::servers {

namespace {

// A server that ignores SIGTERM for this long is killed: no test waits on it.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv,
                             const std::filesystem::path& log) {
  // The pointers borrow from `argv`, which outlives the spawn call; the list must end in a null
  // pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so descriptor 1 is already the log when it is copied to
  // 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A group of its own, so that the stop also reaches the CGI programs, git
  // daemon's per-connection children and the like.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // The error number is the return value here, not errno.
  const int failed = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(failed));
  }
}

bool ServerProcess::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t got = 0;
  // WNOHANG returns 0 while the child still runs, so this never blocks.
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got == -1 && errno == EINTR);
  if (got == pid_) reaped_ = true;
  return !reaped_;
}

ServerProcess::~ServerProcess() {
  ::kill(-pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
  }
}

}  // namespace qel::servers
