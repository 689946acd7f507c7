/*
 * Starts the qel executable in two ways. run_qel blocks until the child ends and returns its exit
 * code and both outputs. Background returns once the child is started, sends its output to files a
 * test can read meanwhile, and keeps the process id for signals and for one successful wait.
 */
#include "qel_process.h"

#include <stdexcept>
#include <utility>

#include "platform/file.h"
#include "platform/process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// The environment handed to a background child: the test's own.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere
#endif                  // !defined(_WIN32)

namespace qel::cli_test {

std::filesystem::path qel_executable() { return platform::path_from_utf8(QEL_EXECUTABLE); }

Ran run_qel(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = platform::path_to_utf8(qel_executable());
  spec.args = args;
  auto child = platform::Process::spawn(spec);
  if (!child) throw std::runtime_error("cannot start qel: " + child.error().message());
  // Read before waiting: a child that fills an output pipe nobody drains would block and never
  // exit.
  auto outputs = child->read_outputs(std::chrono::seconds(5));
  auto status = child->wait();
  if (!status) throw std::runtime_error("cannot wait for qel: " + status.error().message());
  child->reap();
  return Ran{.code = status->code,
             .out = std::move(outputs.stdout_bytes),
             .err = std::move(outputs.stderr_bytes)};
}

#if !defined(_WIN32)
Background::Background(const std::vector<std::string>& args, const std::filesystem::path& out_file,
                       const std::filesystem::path& err_file) {
  std::vector<std::string> argv_text{qel_executable().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  // These pointers refer into argv_text, which must not change until posix_spawn has returned.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. Throwing here means the destructor never runs, so
  // kill is not called with -1, which would signal every process it may reach.
  if (failed != 0) {
    throw std::runtime_error("cannot start qel: " +
                             std::error_code(failed, std::system_category()).message());
  }
  pid_ = pid;
}

Background::~Background() {
  // A reaped process id may already belong to another process, so it must not be killed.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void Background::signal(int number) const { ::kill(pid_, number); }

// After nullopt the call may be repeated; once it has returned a code, another call throws.
std::optional<int> Background::wait_for(std::chrono::milliseconds limit) {
  if (reaped_) throw std::logic_error("waited twice");
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its id once it has ended, which also
  // reaps it.
  const bool ended = eventually(limit, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) return std::nullopt;
  reaped_ = true;
  // An end by SIGTERM (15) gives 143, so it can't pass for a clean exit with 0.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
#endif  // !defined(_WIN32)

}  // namespace qel::cli_test
