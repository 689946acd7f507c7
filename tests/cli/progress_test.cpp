// `qel clone` on a terminal shows git's progress, as git's own clone does;
// on a pipe it stays quiet. The terminal is a pseudo-terminal that the test
// opens, with `qel`'s standard error on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git_trees.h"
#include "platform/file.h"
#include "qel_process.h"

namespace {

using qel::cli_test::GitTrees;
using qel::platform::path_to_utf8;

struct OnTerminal {
  int code = -1;
  std::string err;  // what the terminal showed
};

/// Runs `qel` with standard error on a new pseudo-terminal and standard
/// output on the null device; nullopt when no terminal can be had here.
std::optional<OnTerminal> run_on_terminal(const std::vector<std::string>& args) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return std::nullopt;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return std::nullopt;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's one thread asks.
  const char* name = ::ptsname(master);
  const int slave = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    ::close(master);
    return std::nullopt;
  }
  const std::string program = path_to_utf8(qel::cli_test::qel_executable());
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  OnTerminal ran;
  // Read until every holder of the terminal's other end has gone (EIO).
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    ran.code = WEXITSTATUS(status);
  }
  return ran;
}

TEST(CloneProgress, ShownOnATerminalAndNowhereElse) {
  if (!qel::cli_test::git_available()) GTEST_SKIP() << "no git on PATH";
  const GitTrees trees;
  const std::string remote = path_to_utf8(trees.remote());
  const std::string home = path_to_utf8(trees.home());

  const auto shown =
      run_on_terminal({"--home", home, "clone", remote, path_to_utf8(trees.root() / "seen")});
  if (!shown) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(shown->code, 0) << shown->err;
  EXPECT_NE(shown->err.find("Receiving objects"), std::string::npos) << shown->err;
  // The fetch's own ref summary is the clone's business, as in git's clone.
  EXPECT_EQ(shown->err.find("-> origin/main"), std::string::npos) << shown->err;
  // So is the hidden folder it is made in.
  EXPECT_EQ(shown->err.find("Cloning into"), std::string::npos) << shown->err;

  const auto quiet = qel::cli_test::run_qel(
      {"--home", home, "clone", remote, path_to_utf8(trees.root() / "piped")});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("objects"), std::string::npos) << quiet.err;
}

// A failure is said once, in the command's words: git's own "fatal:" line
// stays off the terminal, while its progress before the failure shows.
TEST(CloneProgress, LeavesGitsFailureLinesToTheCommand) {
  if (!qel::cli_test::git_available()) GTEST_SKIP() << "no git on PATH";
  const GitTrees trees;
  // A fetch that fails after git has shown progress: a file's content is
  // gone from the remote, found missing once the remote counted its objects.
  const std::string listed = trees.git(trees.remote(), {"ls-tree", "main"});
  const auto at = listed.find("blob ") + 5;
  const std::string oid = listed.substr(at, listed.find('\t', at) - at);
  std::filesystem::remove(trees.remote() / "objects" / oid.substr(0, 2) / oid.substr(2));

  const auto shown =
      run_on_terminal({"--home", path_to_utf8(trees.home()), "clone", path_to_utf8(trees.remote()),
                       path_to_utf8(trees.root() / "seen")});
  if (!shown) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_NE(shown->code, 0) << shown->err;
  EXPECT_NE(shown->err.find("Counting objects"), std::string::npos) << shown->err;
  EXPECT_NE(shown->err.find("qel: "), std::string::npos) << shown->err;
  EXPECT_EQ(shown->err.find("\nfatal:"), std::string::npos) << shown->err;
  EXPECT_FALSE(shown->err.starts_with("fatal:")) << shown->err;
}

}  // namespace
