// Row 8: clone and a one-commit sync over each transport (a path, git daemon,
// smart HTTP, ssh; servers on 127.0.0.1 from the tests' helpers) against plain
// git doing the same, and how soon a silent host is reported.
#include <qel/clone.h>
#include <qel/git.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "git_env.h"
#include "measure.h"
#include "scratch.h"
#include "sections.h"
#include "servers/git_daemon.h"
#include "servers/http_server.h"
#include "servers/server_tools.h"
#include "servers/slow_link.h"
#include "servers/ssh_server.h"
#include "support/scratch_env.h"

namespace qel::bench {

using qel::testing::EnvGuard;
using qel::testing::ScratchDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Transport { Path, Daemon, Http, Ssh };

struct TransportInfo {
  Transport transport;
  const char* name;
};

// The order is part of the row ids: entry i gets letter i of "abcd". The path entry must stay
// first, because the silent-host loop skips index 0.
constexpr TransportInfo kTransports[] = {
    {Transport::Path, "path"},
    {Transport::Daemon, "git daemon"},
    {Transport::Http, "smart HTTP"},
    {Transport::Ssh, "ssh"},
};

// The idle limit injected for the silent-host rows, far below the 60 s default.
constexpr auto kIdle = 2s;

/// What a transport's server needs that this machine lacks; empty: nothing.
std::string missing_for(Transport transport) {
  using namespace qel::servers;
  // There is no default branch, so a compiler that checks switches over enums can point out a
  // transport added later. Path and Daemon fall out to the empty string, which callers read as "go
  // ahead".
  switch (transport) {
    case Transport::Http: return missing_programs({kLighttpd, kHttpBackend});
    case Transport::Ssh: return missing_programs({kSshd, kSshKeygen, kSsh});
    case Transport::Path:
    case Transport::Daemon: break;
  }
  return {};
}

/// The bare repository "notes.git" (200 files of 4 KiB over five commits)
/// under repos/, and the server of one transport in front of it.
class Served {
 public:
  // Builds the repository through a seed clone, pushes it, and only then starts the server, so the
  // first client already finds all five commits. The git identity and settings must be in place
  // before this runs, since it makes commits; measure_transport sets up GitBenchEnv first.
  Served(const fs::path& root, Transport transport) : repos_(root / "repos") {
    fs::create_directories(repos_);
    const fs::path bare = repos_ / "notes.git";
    git_checked({"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
    const fs::path seed = root / "seed";
    git_checked({"clone", "--quiet", bare.string(), seed.string()});
    // The seed is cloned from an empty repository, so HEAD is pointed at main by hand before the
    // first commit instead of relying on git's configured default branch.
    git_checked({"-C", seed.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    for (int commit = 0; commit < 5; ++commit) {
      // Commit 0 writes files 0, 5, ..., 195, commit 1 writes 1, 6, ..., 196, and so on: 40 new
      // files in each commit, and no file written twice.
      for (int file = commit; file < 200; file += 5) {
        // The letter depends on the file number, so file 27 is 4096 times 'b'. Files 26 apart have
        // equal content and therefore share one blob in git.
        write_whole_file(seed / ("file-" + std::to_string(file) + ".txt"),
                         std::string(4096, static_cast<char>('a' + (file % 26))));
      }
      git_checked({"-C", seed.string(), "add", "-A"});
      git_checked({"-C", seed.string(), "commit", "--quiet", "-m", "part"});
    }
    git_checked({"-C", seed.string(), "push", "--quiet", "origin", "HEAD:refs/heads/main"});
    // Starts at most one server; a path needs none. The daemon and HTTP servers are given repos_
    // and address the repository by name, while the ssh URL is made from the full path of the bare
    // repository.
    switch (transport) {
      case Transport::Path: url_ = bare.string(); break;
      case Transport::Daemon:
        daemon_ = std::make_unique<servers::GitDaemon>(repos_);
        url_ = daemon_->url("notes.git");
        break;
      case Transport::Http:
        http_ = std::make_unique<servers::HttpServer>(repos_);
        url_ = http_->url("notes.git");
        break;
      case Transport::Ssh:
        ssh_ = std::make_unique<servers::SshServer>();
        // The command comes from the running server object, so the server must be created first.
        // The variable then applies to git run by either side of the comparison.
        ssh_command_.emplace("GIT_SSH_COMMAND", ssh_->ssh_command(true));
        url_ = ssh_->url(bare);
        break;
    }
  }

  [[nodiscard]] const std::string& url() const noexcept { return url_; }

 private:
  fs::path repos_;
  std::string url_;
  // Set for ssh only. Members are destroyed in reverse order, so the server objects go before this
  // guard does.
  std::optional<EnvGuard> ssh_command_;
  std::unique_ptr<servers::GitDaemon> daemon_;
  std::unique_ptr<servers::HttpServer> http_;
  std::unique_ptr<servers::SshServer> ssh_;
};

// Relies on the order of the runs given to interleave: samples[0] is the engine, samples[1] plain
// git. Medians of 52 ms and 50 ms give 1.04x and meet the goal; 53 ms gives 1.06x and does not.
Row ratio_row(std::string id, std::string what, const std::vector<Samples>& samples) {
  const double engine_ns = samples[0].median(), git_ns = samples[1].median();
  return Row{std::move(id),
             std::move(what) + " (median of " + std::to_string(samples[0].size()) + ")",
             format_ns(engine_ns),
             format_ns(git_ns),
             format_ratio(engine_ns / git_ns),
             "<= 1.05x",
             engine_ns / git_ns <= 1.05};
}

/// Clone and one-commit sync over `info`'s transport: rows "8x.1" and "8x.2".
std::vector<Row> measure_transport(const Config& config, const TransportInfo& info,
                                   const std::string& id) {
  // A missing program becomes one failed row for the whole transport, without the ".1" or ".2"
  // suffix, and nothing is started.
  if (const std::string missing = missing_for(info.transport); !missing.empty()) {
    return {failed_row(id, std::string(info.name) + " clone and sync", missing)};
  }
  // The order of these locals matters: the environment is ready before Served runs git, and on
  // return the server goes away before the scratch directory that holds its repository.
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "qel-home");
  const GitBenchEnv git_env(scratch.path());
  EnvGuard qel_home("QEL_HOME", (scratch.path() / "qel-home").string());
  const Served served(scratch.path(), info.transport);
  const std::string& url = served.url();
  bool all_ok = true;

  // Each clone into a fresh directory, removed outside the timing.
  int clones = 0;
  // Both clone runs share the counter, warm-up rounds included, so no two clones are given the
  // same directory.
  const auto next_dir = [&] { return scratch.path() / ("clone-" + std::to_string(++clones)); };
  Run clone_engine = [&] {
    const fs::path dir = next_dir();
    std::expected<std::string, SyncFailure> cloned;
    const double ns = time_ns([&] { cloned = clone_branch(url, "main", dir); });
    // One failed clone spoils the whole comparison, since a quick failure would pass for a fast
    // clone. The flag is read after all rounds.
    all_ok = all_ok && cloned.has_value();
    fs::remove_all(dir);
    return ns;
  };
  Run clone_git = [&] {
    const fs::path dir = next_dir();
    // The single quotes keep the shell from splitting or expanding the URL and the directory.
    const double ns = time_sh("git clone --quiet '" + url + "' '" + dir.string() + "'", all_ok);
    fs::remove_all(dir);
    return ns;
  };
  auto cloned = interleave(config.rounds(21, 3), config.rounds(2, 1), {clone_engine, clone_git});
  if (!all_ok) return {failed_row(id, std::string(info.name) + " clone", "a clone failed")};

  // One local change, committed and pushed: the remote has nothing new.
  const fs::path work = scratch.path() / "work";
  // Not timed. The engine and the plain git runs both work in this one clone, so each starts from
  // what the other has just pushed.
  if (!clone_branch(url, "main", work)) {
    return {failed_row(id, std::string(info.name) + " sync", "the working clone failed")};
  }
  // Stored in the clone's own config, where both the engine's commits and the shell's find it.
  git_checked({"-C", work.string(), "config", "user.name", "qel-bench"});
  git_checked({"-C", work.string(), "config", "user.email", "qel-bench@example.invalid"});
  // Shared by both sync runs, so every change differs from the last committed content. An
  // unchanged file would leave nothing to commit, and the shell's `git commit` would then fail and
  // end the && chain.
  int version = 0;
  const auto change = [&] {
    write_whole_file(work / "notes.txt", "version " + std::to_string(++version) + "\n");
  };
  const std::string g = "git -C '" + work.string() + "' ";
  // What a user types for the same: commit, bring in what came, push.
  const std::string git_sync = g + "add -A && " + g + "commit --quiet -m bench && " + g +
                               "fetch --quiet origin && " + g + "rebase --quiet origin/main && " +
                               g + "push --quiet origin HEAD:refs/heads/main";
  SyncOptions options;
  options.commit_message = "bench";
  Run sync_engine = [&] {
    change();
    std::expected<SyncReport, SyncFailure> synced;
    const double ns = time_ns([&] { synced = sync_branch("main", work, options); });
    // Success alone is not enough: a sync that found nothing to push would be quick and would
    // compare unequal work. has_value() is tested first because synced-> needs a value.
    all_ok = all_ok && synced.has_value() && synced->pushed_commits == 1;
    return ns;
  };
  Run sync_git = [&] {
    // Outside the timing here as in sync_engine, so neither side pays for writing the file.
    change();
    return time_sh(git_sync, all_ok);
  };
  auto synced = interleave(config.rounds(21, 3), config.rounds(2, 1), {sync_engine, sync_git});
  if (!all_ok) return {failed_row(id, std::string(info.name) + " sync", "a sync failed")};
  return {
      ratio_row(id + ".1", std::string("clone_branch over ") + info.name + " vs git clone", cloned),
      ratio_row(id + ".2",
                std::string("sync_branch pushing one commit over ") + info.name +
                    " vs add; commit; fetch; rebase; push",
                synced),
  };
}

/// A clone from a host that takes the connection and never answers, under an
/// idle limit of kIdle: reported within kIdle + 1 s.
Row measure_silent_host(const Config& config, const TransportInfo& info, const std::string& id) {
  // The programs are checked even though the silent host replaces the server, because the ssh row
  // still builds an SshServer for its command.
  if (const std::string missing = missing_for(info.transport); !missing.empty()) {
    return failed_row(id, std::string(info.name) + " silent host", missing);
  }
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "qel-home");
  const GitBenchEnv git_env(scratch.path());
  EnvGuard qel_home("QEL_HOME", (scratch.path() / "qel-home").string());
  // ssh needs a command that never asks; the server itself stays unused.
  std::unique_ptr<servers::SshServer> ssh;
  // Declared after ssh, so the guard ends before the server object that supplied the command.
  std::optional<EnvGuard> ssh_command;
  if (info.transport == Transport::Ssh) {
    ssh = std::make_unique<servers::SshServer>();
    ssh_command.emplace("GIT_SSH_COMMAND", ssh->ssh_command(true));
  }
  const servers::SilentHost silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  // The last branch is meant for git daemon. A path would land there too, but the caller never
  // passes one.
  const std::string url = info.transport == Transport::Http  ? "http://" + at + "/git/notes.git"
                          : info.transport == Transport::Ssh ? "ssh://" + at + "/notes.git"
                                                             : "git://" + at + "/notes.git";
  SyncOptions options;
  options.limits.idle = kIdle;
  Samples took;
  bool all_network = true;
  int clones = 0;
  // Runs one after another without warm-up or a git counterpart: the figure is held against a
  // fixed limit. Each round takes about the idle limit, so three rounds take some six seconds.
  for (std::size_t round = 0; round < config.rounds(3, 1); ++round) {
    const fs::path dir = scratch.path() / ("clone-" + std::to_string(++clones));
    std::expected<std::string, SyncFailure> cloned;
    took.values.push_back(time_ns([&] { cloned = clone_branch(url, "main", dir, options); }));
    // !cloned comes first because error() needs a failed result. A clone that succeeds, or fails
    // with another kind, turns the whole measurement into a failed row.
    all_network = all_network && !cloned && remote_failure_kind(cloned.error()) == "network";
  }
  if (!all_network) {
    return failed_row(id, std::string(info.name) + " silent host", "not reported as network");
  }
  // 2 s + 1 s gives 3e9 ns. The slowest clone is compared, so one late report misses the goal: a
  // maximum of 2.1 s shows 0.70x and passes.
  const double limit_ns = std::chrono::duration<double, std::nano>(kIdle + 1s).count();
  return Row{id,
             std::string("clone from a silent ") + info.name + " host, idle limit 2 s: max of " +
                 std::to_string(took.size()) + " vs limit + 1 s",
             format_ns(took.max()),
             format_ns(limit_ns),
             format_ratio(took.max() / limit_ns),
             "<= idle limit + 1 s",
             took.max() <= limit_ns};
}

}  // namespace

// Makes two passes, first clone and sync for all transports, then the silent hosts, so the ".3"
// rows come after all others. An exception costs only the transport it came from.
std::vector<Row> measure_transport_cost(const Config& config) {
  std::vector<Row> rows;
  // Needs at least as many letters as kTransports has entries, as both loops index it with the
  // same i.
  const std::string letters = "abcd";
  for (std::size_t i = 0; i < std::size(kTransports); ++i) {
    const std::string id = std::string("8") + letters[i];
    // Rows are added only after measure_transport has returned, so a throw halfway leaves one
    // failed row and no partial results.
    try {
      auto measured = measure_transport(config, kTransports[i], id);
      rows.insert(rows.end(), measured.begin(), measured.end());
    } catch (const std::exception& error) {
      rows.push_back(failed_row(id, kTransports[i].name, error.what()));
    }
  }
  // Starts at 1 because a path has no host that could stay silent; the ids are therefore 8b.3,
  // 8c.3 and 8d.3.
  for (std::size_t i = 1; i < std::size(kTransports); ++i) {
    const std::string id = std::string("8") + letters[i] + ".3";
    try {
      rows.push_back(measure_silent_host(config, kTransports[i], id));
    } catch (const std::exception& error) {
      rows.push_back(failed_row(id, kTransports[i].name, error.what()));
    }
  }
  return rows;
}

}  // namespace qel::bench
