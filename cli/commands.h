// The commands of `qel`, one file each. setup_<command> adds the command to
// the application with its options and a callback that, when the command is
// parsed, leaves its run in `chosen`: main runs it once the whole command
// line is parsed and the data directory checked.
#pragma once

#include <functional>

#include "exit_codes.h"

namespace CLI {
class App;
}  // namespace CLI

namespace qel::cli {

/// A parsed command, ready to run: does the work, writes the output and
/// returns what it came to.
using CommandRun = std::function<Result()>;

void setup_sync(CLI::App& app, CommandRun& chosen);
void setup_pull(CLI::App& app, CommandRun& chosen);
void setup_status(CLI::App& app, CommandRun& chosen);
void setup_clone(CLI::App& app, CommandRun& chosen);
void setup_watch(CLI::App& app, CommandRun& chosen);
void setup_add(CLI::App& app, CommandRun& chosen);
void setup_remove(CLI::App& app, CommandRun& chosen);
void setup_list(CLI::App& app, CommandRun& chosen);
/// `help [COMMAND]`: the help of the application or of one of its commands.
void setup_help(CLI::App& app, CommandRun& chosen);

}  // namespace qel::cli
