// Rows 7: the `qel` command. Its status against git's own, the CPU that an
// idle watch uses, and how soon a change of the tree starts a sync.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "git_env.h"
#include "measure.h"
#include "scratch.h"
#include "sections.h"
#include "support/scratch_env.h"

namespace qel::bench {

using qel::testing::ScratchDir;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto captured = run_captured(argv);
  if (!captured || !captured->ended.success()) {
    throw std::runtime_error("git " + args.at(0) + " failed" +
                             (captured ? ": " + captured->err : ""));
  }
  return captured->out;
}

[[nodiscard]] std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

[[nodiscard]] std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

template <class Ready>
[[nodiscard]] bool wait_until(milliseconds limit, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// CPU time that every thread of the process has used so far, in nanoseconds
// (the first field of each thread's schedstat).
[[nodiscard]] double cpu_ns(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    stat >> ns;
    total += ns;
  }
  return total;
}

// A bare remote with one commit of 200 files and its working clone, in which
// two files are changed and one is new: what a status has to look at.
struct Trees {
  explicit Trees(const fs::path& root) : remote(root / "remote.git"), work(root / "work") {
    git({"init", "--quiet", "--bare", "--initial-branch=main", remote.string()});
    git({"clone", "--quiet", remote.string(), work.string()});
    git({"-C", work.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    for (int i = 0; i < 200; ++i) {
      write_whole_file(work / ("file-" + std::to_string(i) + ".txt"),
                       "line " + std::to_string(i) + "\n");
    }
    git({"-C", work.string(), "add", "-A"});
    git({"-C", work.string(), "commit", "--quiet", "-m", "first"});
    git({"-C", work.string(), "push", "--quiet", "origin", "main"});
  }
  fs::path remote, work;
};

// A `qel watch` in the background, its standard output in a file.
class Watch {
 public:
  /// `options` empty: the watch's own defaults.
  Watch(const Config& config, const fs::path& home, const fs::path& work, const fs::path& log,
        const std::vector<std::string>& options, const std::vector<std::string>& env)
      : log_(log) {
    const Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto null = open_null();
    if (!out || !null) throw std::runtime_error("cannot open the watch's log");
    std::vector<std::string> argv{config.qel.string(), "--home", home.string(), "watch"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(work.string());
    auto pid = start_child(argv, {null->get(), out.get(), out.get()}, env);
    if (!pid) throw std::runtime_error("cannot start qel watch: " + pid.error().message());
    pid_ = *pid;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    ::kill(pid_, SIGTERM);
    (void)wait_child(pid_);
  }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Cycle lines logged so far (each names the branch after its time).
  [[nodiscard]] std::size_t cycles() const {
    const auto text = read_all(log_);
    return count_of(text, "Z main: ") - count_of(text, "Z main: watching ");
  }
  void await_cycles(std::size_t count) const {
    if (!wait_until(milliseconds(30000), [&] { return cycles() >= count; })) {
      throw std::runtime_error("qel watch logged no cycle: " + read_all(log_));
    }
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

[[nodiscard]] double realtime_ns() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

}  // namespace

std::vector<Row> measure_qel_command(const Config& config) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "qel-home");
  const GitBenchEnv git_env(scratch.path());
  const fs::path qel_home = scratch.path() / "qel-home";
  Trees trees(scratch.path());
  std::vector<Row> rows;

  // 6a: the same tree, two changed files and one new one.
  write_whole_file(trees.work / "file-1.txt", "changed\n");
  write_whole_file(trees.work / "file-2.txt", "changed\n");
  write_whole_file(trees.work / "new.txt", "new\n");
  bool all_ok = true;
  const auto timed = [&all_ok](const std::vector<std::string>& argv) {
    return [&all_ok, argv] {
      std::optional<Captured> captured;
      const double ns = time_ns([&] {
        if (auto ran = run_captured(argv)) captured = std::move(*ran);
      });
      all_ok = all_ok && captured && captured->ended.success();
      return ns;
    };
  };
  auto samples = interleave(
      config.rounds(41, 5), config.rounds(3, 1),
      {timed({config.qel.string(), "--home", qel_home.string(), "status", trees.work.string()}),
       timed({"git", "-C", trees.work.string(), "status", "--porcelain"})});
  if (all_ok) {
    const double qel_ns = samples[0].median(), git_ns = samples[1].median();
    rows.push_back(Row{"7a",
                       "qel status vs git status --porcelain, 200 files (median of " +
                           std::to_string(samples[0].size()) + ")",
                       format_ns(qel_ns), format_ns(git_ns), format_ratio(qel_ns / git_ns),
                       "report", std::nullopt});
  } else {
    rows.push_back(failed_row("7a", "qel status vs git status --porcelain", "a run failed"));
  }
  git({"-C", trees.work.string(), "add", "-A"});
  git({"-C", trees.work.string(), "commit", "--quiet", "-m", "second"});
  git({"-C", trees.work.string(), "push", "--quiet", "origin", "main"});

  // 6b: CPU of a watch that has nothing to do.
  {
    const auto idle = milliseconds(config.quick ? 2000 : 10000);
    Watch watch(config, qel_home, trees.work, scratch.path() / "idle.log",
                {"--debounce", "5", "--interval", "3600"}, {});
    watch.await_cycles(1);
    std::this_thread::sleep_for(milliseconds(200));  // the first cycle's thread is gone
    const double before = cpu_ns(watch.pid());
    std::this_thread::sleep_for(idle);
    const double used = cpu_ns(watch.pid()) - before;
    const double wall = static_cast<double>(std::chrono::nanoseconds(idle).count());
    rows.push_back(
        Row{"7b",
            "qel watch idle: CPU used over " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                " s of wall time",
            format_ns(used), format_ns(wall), format_percent(used / wall), "< 1 ms", used < 1e6});
  }

  // 6c: from a file change to the first git command of the sync it starts,
  // seen by a git wrapper that notes the wall-clock time of each call.
  {
    const double debounce_secs = 1.0;
    const fs::path wrap = scratch.path() / "wrap";
    const fs::path calls = scratch.path() / "git-calls.txt";
    fs::create_directories(wrap);
    std::string real_git = "/usr/bin/git";
    write_whole_file(wrap / "git", "#!/bin/bash\necho \"${EPOCHREALTIME/./}\" >> '" +
                                       calls.string() + "'\nexec " + real_git + " \"$@\"\n");
    fs::permissions(wrap / "git", fs::perms::owner_all);
    Watch watch(config, qel_home, trees.work, scratch.path() / "react.log",
                {"--debounce", std::to_string(debounce_secs), "--interval", "3600"},
                environment_with({"PATH=" + path_with_first(wrap)}));
    watch.await_cycles(1);
    Samples reaction;
    const std::size_t rounds = config.rounds(7, 2);
    for (std::size_t i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(milliseconds(300));
      const std::size_t done = watch.cycles();
      const double changed_ns = realtime_ns();
      write_whole_file(trees.work / "react.txt", "round " + std::to_string(i) + "\n");
      watch.await_cycles(done + 1);
      // The first call noted after the change (microseconds since the epoch).
      std::istringstream lines(read_all(calls));
      double first_us = 0;
      for (double us = 0; lines >> us;) {
        if (us * 1000 >= changed_ns) {
          first_us = us;
          break;
        }
      }
      if (first_us == 0) throw std::runtime_error("the sync ran no git after the change");
      reaction.values.push_back(first_us * 1000 - changed_ns);
    }
    const double debounce_ns = debounce_secs * 1e9;
    const double median = reaction.median();
    rows.push_back(
        Row{"7c",
            "qel watch: file change to the sync's first git, debounce 1 s (median of " +
                std::to_string(reaction.size()) + ", max " + format_ns(reaction.max()) + ")",
            format_ns(median), format_ns(debounce_ns), "+" + format_ns(median - debounce_ns),
            "<= debounce + 100 ms", median <= debounce_ns + 100e6});
  }

  // 7d, 7e: from a save on one clone to the file on another, two watches with
  // their defaults (debounce 5 s, remote polled every 10 s) on one local
  // remote. The rounds start at random moments of the other's poll.
  {
    const fs::path other = scratch.path() / "other";
    git({"clone", "--quiet", trees.remote.string(), other.string()});
    fs::create_directories(scratch.path() / "home-a");
    fs::create_directories(scratch.path() / "home-b");
    Watch a(config, scratch.path() / "home-a", trees.work, scratch.path() / "a.log", {}, {});
    Watch b(config, scratch.path() / "home-b", other, scratch.path() / "b.log", {}, {});
    a.await_cycles(1);
    b.await_cycles(1);
    constexpr double kDebounceSecs = 5, kPollSecs = 10;
    std::minstd_rand random(20261231);
    std::uniform_int_distribution<int> pause_ms(0, 3000);
    Samples seen;
    const std::size_t rounds = config.rounds(20, 2);
    for (std::size_t i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(milliseconds(pause_ms(random)));
      const std::string name = "from-a-" + std::to_string(i) + ".txt";
      const std::string content = "round " + std::to_string(i) + "\n";
      const auto saved = std::chrono::steady_clock::now();
      write_whole_file(trees.work / name, content);
      if (!wait_until(milliseconds(120000), [&] { return read_all(other / name) == content; })) {
        throw std::runtime_error("the edit never reached the other clone");
      }
      seen.values.push_back(
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - saved)
                                  .count()));
    }
    const double median_goal = (kDebounceSecs + kPollSecs / 2 + 1) * 1e9;
    const double max_goal = (kDebounceSecs + kPollSecs + 2) * 1e9;
    const std::string of = " (" + std::to_string(seen.size()) + " edits)";
    rows.push_back(Row{"7d", "two default watches: save on A to the file on B, median" + of,
                       format_ns(seen.median()), format_ns(median_goal),
                       format_ratio(seen.median() / median_goal), "<= debounce + poll/2 + 1 s",
                       seen.median() <= median_goal});
    rows.push_back(Row{"7e", "two default watches: save on A to the file on B, max" + of,
                       format_ns(seen.max()), format_ns(max_goal),
                       format_ratio(seen.max() / max_goal), "<= debounce + poll + 2 s",
                       seen.max() <= max_goal});
  }
  return rows;
}

}  // namespace qel::bench
