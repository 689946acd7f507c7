/*
 * Each function here registers options on a subcommand and binds every one by reference to a field
 * of the caller's argument struct. CLI11 writes through those references during the parse, so the
 * struct must outlive the setup function; setup_pull keeps its own in a shared_ptr. An option that
 * is not given leaves the field's initializer as its default, and a value that fails its check
 * ends the parse before a command runs.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <map>
#include <string>

#include "usage.h"

namespace qel::cli {

void add_tree_options(CLI::App& command, TreeArgs& tree, bool json) {
  // A name without dashes makes this a positional argument: `qel pull notes` sets tree.dir to
  // "notes".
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
      ->check(seconds_between(0.0, 3600.0));
}

void add_cycle_options(CLI::App& command, CycleArgs& cycle) {
  // A message of white space alone would make every commit fail, each
  // failure counting toward the backoff: it is refused before anything runs.
  const CLI::Validator has_text(
      [](const std::string& text) {
        // To CLI11 an empty string from a validator is a pass, and any other is the error text.
        return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos
                   ? std::string("the commit message is empty")
                   : std::string();
      },
      "TEXT");
  command.add_option("--message", cycle.message, "The commit message for local changes")
      ->type_name("TEXT")
      ->check(has_text);
  command.add_option("--timeout", cycle.timeout_secs, "Seconds the whole sync may take (1800)")
      ->type_name("SECS")
      ->check(seconds_between(0.001, 604800.0));
  add_lock_wait(command, cycle.lock_wait_secs);
  command.add_flag("--include-temp", cycle.include_temp,
                   "Commit editors' temporary and lock files too (swap, backup, lock files)");
  const std::map<std::string, ConflictPolicy> policies{{"keep-both", ConflictPolicy::KeepBoth},
                                                       {"theirs", ConflictPolicy::Theirs},
                                                       {"stop", ConflictPolicy::Stop}};
  // The transformer swaps the word for its enum value before it is stored; the match is
  // case-sensitive, so "Theirs" ends the parse.
  command
      .add_option("--conflicts", cycle.conflicts,
                  "A path changed on both sides: keep-both (the remote's at the path, this "
                  "one's beside it), theirs (this one's wins) or stop")
      ->type_name("POLICY")
      ->transform(CLI::CheckedTransformer(policies));
}

}  // namespace qel::cli
