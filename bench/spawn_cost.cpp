// Row 1: what run_git adds to starting `git --version` and reading its output.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "common/git.h"
#include "measure.h"
#include "sections.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

// A long-lived python3 that runs subprocess.run once per request, so that its
// runs interleave with ours and the interpreter's start-up is not counted.
class PythonTimer {
 public:
  explicit PythonTimer(const std::filesystem::path& script) {
    auto to_child = make_pipe();
    auto from_child = make_pipe();
    if (!to_child || !from_child) throw std::runtime_error("pipe for python3 failed");
    auto pid = start_child({"python3", script.string()},
                           {to_child->read_end.get(), from_child->write_end.get(), -1});
    if (!pid) throw std::runtime_error("python3 cannot be started: " + pid.error().message());
    pid_ = *pid;
    requests_ = std::move(to_child->write_end);
    replies_ = std::move(from_child->read_end);
  }
  PythonTimer(const PythonTimer&) = delete;
  PythonTimer& operator=(const PythonTimer&) = delete;
  ~PythonTimer() {
    // End of input ends the script's loop.
    requests_.reset();
    (void)wait_child(pid_);
  }

  // One subprocess.run, as timed by Python itself around the call.
  double run_once() {
    if (::write(requests_.get(), "\n", 1) != 1) throw std::runtime_error("python3 went away");
    std::string line;
    char c = 0;
    while (true) {
      ssize_t got = ::read(replies_.get(), &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw std::runtime_error("python3 went away");
      if (c == '\n') break;
      line += c;
    }
    return std::strtod(line.c_str(), nullptr);
  }

 private:
  pid_t pid_ = -1;
  Fd requests_, replies_;
};

}  // namespace

std::vector<Row> measure_spawn_cost(const Config& config) {
  const std::vector<std::string> argv{"git", "--version"};
  const std::vector<std::string> args{"--version"};
  PythonTimer python(config.python_script);
  bool all_ok = true;

  Run floor = [&] {
    std::optional<Captured> captured;
    double ns = time_ns([&] {
      auto result = run_captured(argv);
      if (result) captured = std::move(*result);
    });
    all_ok = all_ok && captured && captured->ended.success() && !captured->out.empty();
    return ns;
  };
  Run engine = [&] {
    std::optional<std::expected<std::string, GitError>> result;
    double ns = time_ns([&] { result = run_git(args, std::nullopt, 30s); });
    all_ok = all_ok && result->has_value() && (*result)->starts_with("git version");
    return ns;
  };
  Run subprocess_run = [&] { return python.run_once(); };

  auto samples = interleave(config.rounds(301, 31), config.rounds(20, 3), {engine, floor, subprocess_run});
  if (!all_ok) return {failed_row("1", "run_git `git --version`", "a run did not succeed")};

  double engine_ns = samples[0].median(), floor_ns = samples[1].median(), python_ns = samples[2].median();
  std::string runs = " (median of " + std::to_string(samples[0].size()) + ")";
  return {
      Row{"1a", "run_git `git --version` vs posix_spawnp+waitpid floor" + runs, format_ns(engine_ns),
          format_ns(floor_ns), format_ratio(engine_ns / floor_ns), "<= 1.05x", engine_ns / floor_ns <= 1.05},
      Row{"1b", "run_git `git --version` vs python3 subprocess.run" + runs, format_ns(engine_ns),
          format_ns(python_ns), format_ratio(engine_ns / python_ns), "report (< 1x: faster)", std::nullopt},
  };
}

}  // namespace qel::bench
