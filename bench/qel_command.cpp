// Rows 7: the `qel` command. Its status against git's own, the CPU that an
// idle watch uses, and how soon a change of the tree starts a sync; the same
// for one watch over 50 listed folders against a watch of one; how soon an
// edit on one clone reaches another, the remote polled or its refs watched,
// also after an outage; what polling costs an idle watch per hour.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "servers/http_server.h"
#include "servers/server_tools.h"
#include "support/scratch_env.h"

namespace qel::bench {

using qel::testing::ScratchDir;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Needs at least one argument. A git that cannot be started and one that ends badly both throw;
// only the second has error output to add to the message.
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

// A file that is missing or cannot be opened gives an empty string rather than an error, so a log
// not yet written counts as zero cycles.
[[nodiscard]] std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

[[nodiscard]] std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches would count too:
  // "aa" is found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Polls every 2 ms. `ready` is tested before the clock, so it runs at least once even with a limit
// of zero.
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
  // Only threads that exist now are summed: one that has ended takes its time out of the total, so
  // a difference of two calls holds only if no thread ends between them. An unreadable schedstat
  // adds 0.
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    stat >> ns;
    total += ns;
  }
  return total;
}

// CPU time of the git processes (and their children) that the process has
// waited for so far, in nanoseconds: cutime and cstime of its stat, in
// clock ticks.
[[nodiscard]] double children_cpu_ns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(") ");
  if (end == std::string::npos) return 0;
  // After the name: state is field 3, cutime field 16 and cstime field 17.
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  double cutime = 0, cstime = 0;
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number == 16) cutime = std::stod(field);
    if (number == 17) cstime = std::stod(field);
  }
  return (cutime + cstime) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A bare remote with one commit of 200 files and its working clone, in which
// two files are changed and one is new: what a status has to look at.
struct Trees {
  // Leaves a clean tree whose commit is already pushed; measure_qel_command makes the edits
  // afterwards.
  explicit Trees(const fs::path& root) : remote(root / "remote.git"), work(root / "work") {
    git({"init", "--quiet", "--bare", "--initial-branch=main", remote.string()});
    git({"clone", "--quiet", remote.string(), work.string()});
    // The remote is still empty, so the clone's unborn branch could have another default name.
    // Naming it here puts the first commit on main, which the push below expects.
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

// A `qel watch` in the background, its standard output in a file; of the
// listed folders when `work` is empty.
class Watch {
 public:
  Watch(const Config& config, const fs::path& home, const fs::path& work, const fs::path& log,
        double debounce_secs, const std::vector<std::string>& env,
        const std::vector<std::string>& extra = {})
      : log_(log) {
    const Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto null = open_null();
    if (!out || !null) throw std::runtime_error("cannot open the watch's log");
    std::vector<std::string> argv{
        config.qel.string(),           "--home",     home.string(), "watch", "--debounce",
        std::to_string(debounce_secs), "--interval", "3600"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!work.empty()) argv.push_back(work.string());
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
  // Cycle lines logged so far (each names the branch after its time, or
  // after the folder's path).
  [[nodiscard]] std::size_t cycles() const {
    const auto text = read_all(log_);
    return count_of(text, " main: ") - count_of(text, " main: watching ");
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

// The process's resident memory in bytes (VmRSS), 0 when unreadable.
[[nodiscard]] double rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// CPU that a watch uses over `idle` once its first cycles are done.
[[nodiscard]] double idle_cpu_ns(const Watch& watch, std::size_t first_cycles, milliseconds idle) {
  watch.await_cycles(first_cycles);
  std::this_thread::sleep_for(milliseconds(200));  // the last cycle's thread is gone
  const double before = cpu_ns(watch.pid());
  std::this_thread::sleep_for(idle);
  return cpu_ns(watch.pid()) - before;
}

// From a change of `file` to the first git call noted in `calls` after it,
// `rounds` times.
[[nodiscard]] Samples reaction_ns(const Watch& watch, const fs::path& calls, const fs::path& file,
                                  std::size_t rounds);

// The remote, local to all these rows, polled as any other: the rows before
// 7i measure that, and the watch of its refs would add looks after each push.
const std::vector<std::string> kPolled{"--no-watch-remote"};

// What the HTTP server logged of the looks that started in [from, to)
// (seconds since the epoch): each look is a GET of info/refs and a POST to
// git-upload-pack; bytes both ways, headers included.
struct LookBytes {
  double looks = 0, in = 0, out = 0;
};

[[nodiscard]] LookBytes look_bytes(const fs::path& access_log, double from, double to) {
  LookBytes seen;
  std::ifstream log(access_log);
  std::string line;
  bool in_look = false;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    double when = 0, in = 0, out = 0;
    std::string method, path;
    if (!(fields >> when >> method >> path >> in >> out)) continue;
    if (method == "GET" && path.ends_with("/info/refs")) {
      in_look = when >= from && when < to;
      if (in_look) ++seen.looks;
    } else if (!in_look || method != "POST") {
      in_look = false;
      continue;
    }
    if (!in_look) continue;
    seen.in += in;
    seen.out += out;
    if (method == "POST") in_look = false;
  }
  return seen;
}

// Wall-clock time, because it is compared with times noted by another process. A double this large
// steps by 256 ns at present dates, far below the milliseconds measured.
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
    Watch watch(config, qel_home, trees.work, scratch.path() / "idle.log", 5, {}, kPolled);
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
    Watch watch(config, qel_home, trees.work, scratch.path() / "react.log", debounce_secs,
                environment_with({"PATH=" + path_with_first(wrap)}), kPolled);
    watch.await_cycles(1);
    const Samples reaction =
        reaction_ns(watch, calls, trees.work / "react.txt", config.rounds(7, 2));
    const double debounce_ns = debounce_secs * 1e9;
    const double median = reaction.median();
    rows.push_back(
        Row{"7c",
            "qel watch: file change to the sync's first git, debounce 1 s (median of " +
                std::to_string(reaction.size()) + ", max " + format_ns(reaction.max()) + ")",
            format_ns(median), format_ns(debounce_ns), "+" + format_ns(median - debounce_ns),
            "<= debounce + 100 ms", median <= debounce_ns + 100e6});
  }

  // 7d-7f: one watch over 50 listed folders (clones of the same remote, in a
  // data directory of their own) against the one-folder watch of 7b and 7c:
  // the same options, so each folder also looks at its remote every 10 s.
  {
    constexpr int kFolders = 50;
    const fs::path list_home = scratch.path() / "list-home";
    fs::create_directories(list_home);
    std::vector<fs::path> folders;
    for (int i = 0; i < kFolders; ++i) {
      folders.push_back(scratch.path() / ("folder-" + std::to_string(i)));
      git({"clone", "--quiet", trees.remote.string(), folders.back().string()});
      auto added = run_captured(
          {config.qel.string(), "--home", list_home.string(), "add", folders.back().string()});
      if (!added || !added->ended.success()) throw std::runtime_error("qel add failed");
    }
    const auto idle = milliseconds(config.quick ? 2000 : 10000);
    const auto idle_secs =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    double one_cpu = 0, one_rss = 0, many_cpu = 0, many_rss = 0;
    double one_quiet_cpu = 0, many_quiet_cpu = 0;
    const std::vector<std::string> no_poll{"--poll", "0", "--no-watch-remote"};
    {
      const Watch one(config, qel_home, trees.work, scratch.path() / "one.log", 5, {}, kPolled);
      one_cpu = idle_cpu_ns(one, 1, idle);
      one_rss = rss_bytes(one.pid());
    }
    {
      const Watch many(config, list_home, {}, scratch.path() / "many.log", 5, {}, kPolled);
      many_cpu = idle_cpu_ns(many, kFolders, idle);
      many_rss = rss_bytes(many.pid());
    }
    {
      const Watch one(config, qel_home, trees.work, scratch.path() / "one-quiet.log", 5, {},
                      no_poll);
      one_quiet_cpu = idle_cpu_ns(one, 1, idle);
      const Watch many(config, list_home, {}, scratch.path() / "many-quiet.log", 5, {}, no_poll);
      many_quiet_cpu = idle_cpu_ns(many, kFolders, idle);
    }
    const double per_hour = 3600e3 / static_cast<double>(idle.count());
    rows.push_back(Row{"7d",
                       "qel watch idle over 50 folders vs 1: CPU per hour (from " + idle_secs +
                           " s; each folder looks at its remote every 10 s)",
                       format_ns(many_cpu * per_hour), format_ns(one_cpu * per_hour),
                       format_ratio(many_cpu / std::max(one_cpu, 1.0)), "report", std::nullopt});
    rows.push_back(Row{"7d'",
                       "qel watch idle over 50 folders vs 1, no looks (--poll 0): CPU per hour",
                       format_ns(many_quiet_cpu * per_hour), format_ns(one_quiet_cpu * per_hour),
                       many_quiet_cpu <= 0 && one_quiet_cpu <= 0
                           ? std::string("both none")
                           : format_ratio(many_quiet_cpu / std::max(one_quiet_cpu, 1.0)),
                       "report", std::nullopt});
    rows.push_back(Row{"7e", "qel watch over 50 folders vs 1: resident memory",
                       format_mib(many_rss), format_mib(one_rss),
                       format_ratio(many_rss / std::max(one_rss, 1.0)), "<= 1.1x",
                       many_rss <= one_rss * 1.1});

    // The wrapper of 7c notes every git call; with no looks at the remote,
    // the first call after the change is the sync's.
    const fs::path wrap = scratch.path() / "wrap";
    const fs::path calls = scratch.path() / "git-calls.txt";
    const auto env = environment_with({"PATH=" + path_with_first(wrap)});
    const std::size_t rounds = config.rounds(7, 2);
    double one_ns = 0;
    {
      const Watch one(config, qel_home, trees.work, scratch.path() / "one-react.log", 1.0, env,
                      no_poll);
      one.await_cycles(1);
      one_ns = reaction_ns(one, calls, trees.work / "react.txt", rounds).median();
    }
    const Watch many(config, list_home, {}, scratch.path() / "many-react.log", 1.0, env, no_poll);
    many.await_cycles(kFolders);
    // An edit in the folder listed last, which a watch that went through the
    // folders in turn would reach last.
    const Samples reaction = reaction_ns(many, calls, folders.back() / "react.txt", rounds);
    const double median = reaction.median();
    rows.push_back(Row{"7f",
                       "qel watch over 50 folders vs 1: file change to the sync's first git, "
                       "debounce 1 s, no looks (median of " +
                           std::to_string(reaction.size()) + ")",
                       format_ns(median), format_ns(one_ns), format_ratio(median / one_ns),
                       "<= 1.1x", median <= one_ns * 1.1});
  }

  // 7g, 7h: from a save on one clone to the file on another, two watches with
  // the default debounce (5 s) and look at the remote (every 10 s) on one
  // local remote, polled as a remote elsewhere is. The rounds start at
  // random moments of the other's poll. 7i, 7j: the same with the remote's
  // refs watched, as a local remote is by default.
  const fs::path other = scratch.path() / "other";
  git({"clone", "--quiet", trees.remote.string(), other.string()});
  constexpr double kDebounceSecs = 5, kPollSecs = 10;
  const auto propagation = [&](const std::string& tag, const std::vector<std::string>& extra) {
    fs::create_directories(scratch.path() / ("home-a" + tag));
    fs::create_directories(scratch.path() / ("home-b" + tag));
    Watch a(config, scratch.path() / ("home-a" + tag), trees.work,
            scratch.path() / ("a" + tag + ".log"), kDebounceSecs, {}, extra);
    Watch b(config, scratch.path() / ("home-b" + tag), other, scratch.path() / ("b" + tag + ".log"),
            kDebounceSecs, {}, extra);
    a.await_cycles(1);
    b.await_cycles(1);
    std::minstd_rand random(20261231);
    std::uniform_int_distribution<int> pause_ms(0, 3000);
    Samples seen;
    const std::size_t rounds = config.rounds(20, 2);
    for (std::size_t i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(milliseconds(pause_ms(random)));
      const std::string name = "from-a" + tag + "-" + std::to_string(i) + ".txt";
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
    return seen;
  };
  {
    const Samples seen = propagation("", kPolled);
    const double median_goal = (kDebounceSecs + kPollSecs / 2 + 1) * 1e9;
    const double max_goal = (kDebounceSecs + kPollSecs + 2) * 1e9;
    const std::string of = " (" + std::to_string(seen.size()) + " edits)";
    rows.push_back(Row{"7g", "two default watches: save on A to the file on B, median" + of,
                       format_ns(seen.median()), format_ns(median_goal),
                       format_ratio(seen.median() / median_goal), "<= debounce + poll/2 + 1 s",
                       seen.median() <= median_goal});
    rows.push_back(Row{"7h", "two default watches: save on A to the file on B, max" + of,
                       format_ns(seen.max()), format_ns(max_goal),
                       format_ratio(seen.max() / max_goal), "<= debounce + poll + 2 s",
                       seen.max() <= max_goal});
  }
  {
    const Samples seen = propagation("-refs", {});
    const double goal = (kDebounceSecs + 1) * 1e9;
    const std::string of = " (" + std::to_string(seen.size()) + " edits)";
    rows.push_back(Row{"7i", "two default watches, the remote's refs watched: A to B, median" + of,
                       format_ns(seen.median()), format_ns(goal),
                       format_ratio(seen.median() / goal), "<= debounce + 1 s",
                       seen.median() <= goal});
    rows.push_back(Row{"7j", "two default watches, the remote's refs watched: A to B, max" + of,
                       format_ns(seen.max()), format_ns(goal), format_ratio(seen.max() / goal),
                       "<= debounce + 1 s", seen.max() <= goal});
  }

  // 7k: an outage of the remote (every request to it fails, as when the
  // network is down: a remote repository that is gone instead waits for
  // --force), an edit on A whose sync fails, the remote back: from its return
  // to the edit in the remote, with the defaults (while the backoff holds, a
  // look at most every minute).
  {
    const fs::path home = scratch.path() / "home-outage";
    fs::create_directories(home);
    const fs::path log = scratch.path() / "a-outage.log";
    Watch a(config, home, trees.work, log, kDebounceSecs, {});
    a.await_cycles(1);
    const std::vector<std::string> transports{"remote.origin.uploadpack",
                                              "remote.origin.receivepack"};
    Samples back;
    const std::size_t rounds = config.rounds(3, 1);
    for (std::size_t i = 0; i < rounds; ++i) {
      const std::size_t failed_before = count_of(read_all(log), " failed");
      for (const auto& key : transports) git({"-C", trees.work.string(), "config", key, "false"});
      const std::string name = "offline-" + std::to_string(i) + ".txt";
      write_whole_file(trees.work / name, "offline\n");
      const bool failed = wait_until(
          milliseconds(60000), [&] { return count_of(read_all(log), " failed") > failed_before; });
      // Into the backoff's minute between looks.
      if (failed) std::this_thread::sleep_for(milliseconds(2000));
      for (const auto& key : transports) {
        git({"-C", trees.work.string(), "config", "--unset", key});
      }
      if (!failed)
        throw std::runtime_error("the sync during the outage did not fail: " + read_all(log));
      const auto returned = std::chrono::steady_clock::now();
      if (!wait_until(milliseconds(180000), [&] {
            auto listed = run_captured(
                {"git", "-C", trees.remote.string(), "ls-tree", "--name-only", "main", name});
            return listed && listed->ended.success() && !listed->out.empty();
          })) {
        throw std::runtime_error("the offline edit never reached the remote: " + read_all(log));
      }
      back.values.push_back(elapsed_ns(returned, std::chrono::steady_clock::now()));
    }
    const double goal = 60e9;
    rows.push_back(Row{"7k",
                       "remote back after an outage to the offline edit in it (median of " +
                           std::to_string(back.size()) + ", max " + format_ns(back.max()) + ")",
                       format_ns(back.median()), format_ns(goal),
                       format_ratio(back.median() / goal), "<= 60 s", back.max() <= goal});
  }

  // 7l, 7m: an idle watch with the defaults (a look every 10 s) on a remote
  // served over smart HTTP (lighttpd and git-http-backend on 127.0.0.1), as
  // a remote elsewhere is: CPU per hour of qel and of the git processes it
  // waits for (ls-remote and its git-remote-http), the server's side not
  // included; and looks per hour. Each is measured over its own spell and
  // scaled to an hour. The looks are counted by a git wrapper, whose own bash
  // would cost CPU: the CPU is measured without it. 7n: the CPU as 7l with the
  // local-path remote polled, where each look also pays the remote's side
  // (git-upload-pack).
  {
    const auto spell = milliseconds(config.quick ? 5000 : 60000);
    const double per_hour = 3600e3 / static_cast<double>(spell.count());
    const std::string spell_text =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(spell).count()) + " s";
    const double cpu_goal = 2e9;
    double spell_from = 0, spell_to = 0;  // the last spell, seconds since the epoch
    const auto idle_spell_cpu = [&](const std::string& name,
                                    const std::vector<std::string>& extra) {
      fs::create_directories(scratch.path() / ("home-" + name));
      const Watch idle(config, scratch.path() / ("home-" + name), trees.work,
                       scratch.path() / (name + ".log"), kDebounceSecs, {}, extra);
      idle.await_cycles(1);
      std::this_thread::sleep_for(milliseconds(200));
      const double before = cpu_ns(idle.pid()) + children_cpu_ns(idle.pid());
      spell_from = realtime_ns() / 1e9;
      std::this_thread::sleep_for(spell);
      spell_to = realtime_ns() / 1e9;
      return cpu_ns(idle.pid()) + children_cpu_ns(idle.pid()) - before;
    };
    const double local_cpu = idle_spell_cpu("idle-local", kPolled);

    const auto missing = servers::missing_programs({servers::kLighttpd, servers::kHttpBackend});
    if (!missing.empty()) {
      rows.push_back(failed_row("7l", "qel watch idle, HTTP remote polled", missing));
      rows.push_back(failed_row("7m", "qel watch idle, HTTP remote polled", missing));
    } else {
      const fs::path repos = scratch.path() / "http-repos";
      fs::create_directories(repos);
      git({"clone", "--quiet", "--bare", trees.remote.string(), (repos / "notes.git").string()});
      const servers::HttpServer http(repos);
      git({"-C", trees.work.string(), "remote", "set-url", "origin", http.url("notes.git")});
      git({"-C", trees.work.string(), "fetch", "--quiet", "origin"});
      const double cpu = idle_spell_cpu("idle-http", {});
      rows.push_back(Row{"7l",
                         "qel watch idle, HTTP remote polled every 10 s: CPU per hour, client's "
                         "git included (from " +
                             spell_text + ")",
                         format_ns(cpu * per_hour), format_ns(cpu_goal),
                         format_ratio(cpu * per_hour / cpu_goal), "<= 2 s",
                         cpu * per_hour <= cpu_goal});
      // The log's whole seconds: only looks that began wholly inside the spell.
      const LookBytes bytes =
          look_bytes(http.access_log(), std::ceil(spell_from), std::floor(spell_to));
      if (bytes.looks == 0) {
        rows.push_back(failed_row("7o", "qel watch idle, HTTP remote polled: bytes",
                                  "the server logged no look"));
      } else {
        const double per_look = (bytes.in + bytes.out) / bytes.looks;
        const double looks_per_hour = 3600 / kPollSecs;
        rows.push_back(
            Row{"7o",
                "qel watch idle, HTTP remote polled every 10 s: bytes per hour, both ways, headers "
                "included (per look " +
                    std::to_string(std::lround(bytes.out / bytes.looks)) + " down, " +
                    std::to_string(std::lround(bytes.in / bytes.looks)) + " up, " +
                    std::to_string(std::lround(bytes.looks)) + " looks)",
                std::to_string(std::lround(per_look * looks_per_hour)) + " B",
                std::to_string(std::lround(per_look)) + " B a look",
                "x" + std::to_string(std::lround(looks_per_hour)), "report", std::nullopt});
      }

      const fs::path wrap = scratch.path() / "wrap-args";
      const fs::path calls = scratch.path() / "git-args.txt";
      fs::create_directories(wrap);
      write_whole_file(wrap / "git", "#!/bin/bash\necho \"$*\" >> '" + calls.string() +
                                         "'\nexec /usr/bin/git \"$@\"\n");
      fs::permissions(wrap / "git", fs::perms::owner_all);
      fs::create_directories(scratch.path() / "home-idle-count");
      const Watch idle(config, scratch.path() / "home-idle-count", trees.work,
                       scratch.path() / "idle-count.log", kDebounceSecs,
                       environment_with({"PATH=" + path_with_first(wrap)}));
      idle.await_cycles(1);
      std::this_thread::sleep_for(milliseconds(200));
      const std::size_t before = count_of(read_all(calls), "ls-remote origin");
      std::this_thread::sleep_for(spell);
      const double looks =
          static_cast<double>(count_of(read_all(calls), "ls-remote origin") - before) * per_hour;
      const double expected = 3600 / kPollSecs;
      rows.push_back(
          Row{"7m",
              "qel watch idle, HTTP remote polled every 10 s: requests per hour (from " +
                  spell_text + ")",
              std::to_string(std::lround(looks)), std::to_string(static_cast<long>(expected)),
              format_ratio(looks / expected), "= 3600 / poll", looks <= expected * 1.05});
      git({"-C", trees.work.string(), "remote", "set-url", "origin", trees.remote.string()});
    }
    rows.push_back(Row{"7n",
                       "as 7l, the local-path remote polled: CPU per hour, its git-upload-pack "
                       "included (from " +
                           spell_text + ")",
                       format_ns(local_cpu * per_hour), format_ns(cpu_goal),
                       format_ratio(local_cpu * per_hour / cpu_goal), "report", std::nullopt});
  }
  return rows;
}

namespace {

Samples reaction_ns(const Watch& watch, const fs::path& calls, const fs::path& file,
                    std::size_t rounds) {
  Samples reaction;
  for (std::size_t i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(milliseconds(300));
    const std::size_t done = watch.cycles();
    const double changed_ns = realtime_ns();
    write_whole_file(file, "round " + std::to_string(i) + "\n");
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
  return reaction;
}

}  // namespace

}  // namespace qel::bench
