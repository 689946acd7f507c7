// Row 1: what run_git adds to starting `git --version` and reading its output.
#include <qel/git.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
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
    if (retry_on_eintr([&] { return ::write(requests_.get(), "\n", 1); }) != 1) {
      throw std::runtime_error("python3 went away");
    }
    std::string line;
    char c = 0;
    while (true) {
      if (retry_on_eintr([&] { return ::read(replies_.get(), &c, 1); }) != 1)
        throw std::runtime_error("python3 went away");
      if (c == '\n') break;
      line += c;
    }
    return std::strtod(line.c_str(), nullptr);
  }

 private:
  pid_t pid_ = -1;
  Fd requests_, replies_;
};

// Keeps this process, and the children it starts meanwhile, on the CPU it
// runs on now; puts the previous CPU set back on destruction.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    if (sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
    int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  ~PinnedToOneCpu() {
    if (pinned_) (void)sched_setaffinity(0, sizeof previous_, &previous_);
  }
  [[nodiscard]] bool pinned() const noexcept { return pinned_; }

 private:
  cpu_set_t previous_{};
  bool pinned_ = false;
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

  auto samples =
      interleave(config.rounds(301, 31), config.rounds(20, 3), {engine, floor, subprocess_run});
  if (!all_ok) return {failed_row("1", "run_git `git --version`", "a run did not succeed")};

  double engine_ns = samples[0].median(), floor_ns = samples[1].median(),
         python_ns = samples[2].median();
  std::string runs = " (median of " + std::to_string(samples[0].size()) + ")";
  std::vector<Row> rows{
      Row{"1a", "run_git `git --version` vs posix_spawnp+waitpid floor" + runs,
          format_ns(engine_ns), format_ns(floor_ns), format_ratio(engine_ns / floor_ns), "<= 1.05x",
          engine_ns / floor_ns <= 1.05},
      Row{"1b", "run_git `git --version` vs python3 subprocess.run" + runs, format_ns(engine_ns),
          format_ns(python_ns), format_ratio(engine_ns / python_ns), "report (< 1x: faster)",
          std::nullopt},
  };

  // The same pair with everything on one CPU: what is left of the difference
  // when no wake-up has to cross to another CPU (the watchdog thread's start,
  // its wake-up and its join are such wake-ups when the process may spread).
  PinnedToOneCpu pin;
  if (pin.pinned()) {
    auto pinned = interleave(config.rounds(201, 21), config.rounds(10, 2), {engine, floor});
    double pinned_engine = pinned[0].median(), pinned_floor = pinned[1].median();
    if (!all_ok)
      return {failed_row("1c", "run_git `git --version` on one CPU", "a run did not succeed")};
    rows.push_back(Row{"1c",
                       "as 1a, process and children pinned to one CPU (median of " +
                           std::to_string(pinned[0].size()) + ")",
                       format_ns(pinned_engine), format_ns(pinned_floor),
                       format_ratio(pinned_engine / pinned_floor), "report", std::nullopt});
  }
  return rows;
}

}  // namespace qel::bench
