// The `qel` command: wires the subcommands to the functions that run them.
#include <qel/fatal.h>
#include <qel/settings_store.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "platform/env.h"
#include "platform/file.h"
#include "render.h"
#include "version.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "platform/utf16.h"
#endif  // defined(_WIN32)

namespace qel::cli {

namespace {

constexpr const char* kFooter = R"(
Exit codes:
  0   done, nothing to do included; also a run stopped by SIGINT or SIGTERM
  1   a git command failed (recorded in the sync record), or watching failed
  2   usage error
  3   refused before anything ran: invalid branch or path, not a repository,
      not on the branch, unborn branch, a data directory that cannot be made
  75  not now: the retry backoff is in force (--force syncs anyway), or
      another sync holds the tree

The data directory (QEL_HOME, or --home) keeps one sync record: give each
synced folder a data directory of its own.)";

void add_tree_options(CLI::App& command, TreeArgs& tree, bool json) {
  command.add_option("dir", tree.dir, "The working tree (default: the current directory)")
      ->type_name("DIR");
  command.add_option("--branch", tree.branch, "The branch (default: the branch HEAD is on)")
      ->type_name("NAME");
  if (json) command.add_flag("--json", tree.json, "One JSON object on standard output");
}

void add_lock_wait(CLI::App& command, double& secs) {
  command
      .add_option("--lock-wait", secs, "Seconds to wait for another sync or pull of the tree (5)")
      ->type_name("SECS")
      ->check(CLI::Range(0.0, 3600.0));
}

void add_cycle_options(CLI::App& command, CycleArgs& cycle) {
  command.add_option("--message", cycle.message, "The commit message for local changes")
      ->type_name("TEXT");
  command.add_option("--timeout", cycle.timeout_secs, "Seconds the whole sync may take (300)")
      ->type_name("SECS")
      ->check(CLI::Range(0.001, 604800.0));
  add_lock_wait(command, cycle.lock_wait_secs);
}

// Runs the parsed command; a fatal stop of the engine ends it with a message.
template <class Command, class Args>
[[nodiscard]] int guarded(Command command, const Args& args) {
  try {
    return command(args);
  } catch (const FatalError& error) {
    put_line(stderr, std::string("qel: ") + error.what());
    return kExitFailed;
  }
}

// --home, or QEL_HOME, must name a data directory that can be made before
// anything runs.
[[nodiscard]] bool prepare_home(const std::string& home) {
  if (!home.empty()) {
    if (auto set = platform::set_env("QEL_HOME", home); !set) {
      put_line(stderr, "qel: cannot set QEL_HOME: " + set.error().message());
      return false;
    }
  }
  try {
    const auto dir = data_dir();
    // The engine takes an existing path as it is; a file there would lose
    // every record written to it without a word.
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
      put_line(stderr,
               "qel: the data directory " + platform::path_to_utf8(dir) + " is not a directory");
      return false;
    }
  } catch (const FatalError& error) {
    put_line(stderr, std::string("qel: ") + error.what());
    return false;
  }
  return true;
}

}  // namespace

int run(int argc, const char* const* argv) {
  CLI::App app{"Keeps a folder of data in a git working tree in sync with its remote.", "qel"};
  app.set_version_flag("--version", version_text);
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  std::string home;
  app.add_option("--home", home, "The data directory for this run (as QEL_HOME sets it)")
      ->type_name("DIR");

  SyncArgs sync;
  auto* sync_cmd =
      app.add_subcommand("sync", "Commit local changes, pull, push; honours the retry backoff");
  add_tree_options(*sync_cmd, sync.tree, true);
  add_cycle_options(*sync_cmd, sync.cycle);
  sync_cmd->add_flag("--force", sync.force, "Sync even while the backoff says not now");

  PullArgs pull;
  auto* pull_cmd = app.add_subcommand(
      "pull", "Stash local changes, fetch and rebase onto origin/<branch>; no commit, no push");
  add_tree_options(*pull_cmd, pull.tree, true);
  add_lock_wait(*pull_cmd, pull.lock_wait_secs);

  TreeArgs status;
  auto* status_cmd =
      app.add_subcommand("status", "The tree's state and the sync record; changes nothing");
  add_tree_options(*status_cmd, status, true);

  CloneArgs clone;
  auto* clone_cmd = app.add_subcommand("clone", "The first sync: clone URL into an empty DIR");
  clone_cmd->add_option("url", clone.url, "The remote repository")->type_name("URL")->required();
  clone_cmd->add_option("dir", clone.dir, "A missing or empty directory")
      ->type_name("DIR")
      ->required();
  clone_cmd->add_option("--branch", clone.branch, "The branch to check out (main)")
      ->type_name("NAME");
  clone_cmd->add_option("--timeout", clone.timeout_secs, "Seconds the clone may take (300)")
      ->type_name("SECS")
      ->check(CLI::Range(0.001, 604800.0));
  clone_cmd->add_flag("--json", clone.json, "One JSON object on standard output");

  WatchArgs watch;
  auto* watch_cmd = app.add_subcommand(
      "watch", "Sync when files change and at an interval, until SIGINT or SIGTERM");
  add_tree_options(*watch_cmd, watch.tree, false);
  add_cycle_options(*watch_cmd, watch.cycle);
  watch_cmd
      ->add_option("--interval", watch.interval_secs, "Seconds between syncs without changes (300)")
      ->type_name("SECS")
      ->check(CLI::Range(0.001, 31536000.0));
  watch_cmd
      ->add_option("--debounce", watch.debounce_secs,
                   "Seconds without changes before a sync starts (5)")
      ->type_name("SECS")
      ->check(CLI::Range(0.0, 86400.0));

  std::string topic;
  auto* help_cmd = app.add_subcommand("help", "The help of a command");
  help_cmd->add_option("command", topic, "sync, pull, status, clone or watch")
      ->type_name("COMMAND");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A word that names no command reads better than "A subcommand is required".
    if (const auto extra = app.remaining();
        app.get_subcommands().empty() && !extra.empty() && !extra.front().starts_with("-")) {
      put_line(stderr,
               "qel: no command '" + extra.front() + "'\nRun with --help for more information.");
      return kExitUsage;
    }
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }

  if (help_cmd->parsed()) {
    if (topic.empty()) {
      put_line(stdout, app.help());
      return kExitOk;
    }
    for (auto* command : {sync_cmd, pull_cmd, status_cmd, clone_cmd, watch_cmd}) {
      if (command->get_name() == topic) {
        put_line(stdout, command->help());
        return kExitOk;
      }
    }
    put_line(stderr, "qel: no command '" + topic + "'\nRun with --help for more information.");
    return kExitUsage;
  }

  if (!prepare_home(home)) return kExitRefused;
  if (sync_cmd->parsed()) return guarded(sync_command, sync);
  if (pull_cmd->parsed()) return guarded(pull_command, pull);
  if (status_cmd->parsed()) return guarded(status_command, status);
  if (clone_cmd->parsed()) return guarded(clone_command, clone);
  return guarded(watch_command, watch);
}

}  // namespace qel::cli

#if defined(_WIN32)
// wmain: the arguments arrive as UTF-16, not in the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  // Lines end in LF as on Linux and in git's own output: text mode would
  // turn them into CRLF, and JSON readers and scripts take LF.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(qel::platform::win32::narrow_lossy(argv[i]));
  std::vector<const char*> pointers;
  for (const auto& arg : args) pointers.push_back(arg.c_str());
  return qel::cli::run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return qel::cli::run(argc, argv); }
#endif  // defined(_WIN32)
