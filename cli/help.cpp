// `qel help [COMMAND]`: the help of the application or of one of its commands.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "render.h"

namespace qel::cli {

namespace {

// `app`'s help, or its command `topic`'s; a topic that names none of its
// commands is a usage error.
[[nodiscard]] Result print_help(const CLI::App& app, const CLI::App& help,
                                const std::string& topic) {
  if (topic.empty()) {
    put_line(stdout, app.help());
    return Result::Ok;
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command != &help && command->get_name() == topic) {
      // "qel sync", not "sync": the command as it is typed.
      put_line(stdout, command->help(app.get_name()));
      return Result::Ok;
    }
  }
  print_stopped_early(Result::Usage, "usage", "no command '" + topic + "'", "see 'qel --help'",
                      false);
  return Result::Usage;
}

}  // namespace

void setup_help(CLI::App& app, CommandRun& chosen) {
  auto topic = std::make_shared<std::string>();
  auto* command = app.add_subcommand("help", "The help of a command");
  command->add_option("command", *topic, "sync, pull, status, clone or watch")
      ->type_name("COMMAND");
  command->callback([&app, command, topic, &chosen] {
    chosen = [&app, command, topic] { return print_help(app, *command, *topic); };
  });
}

}  // namespace qel::cli
