// `qel list [--json]`: the listed folders, each with its branch and whether
// it is there.
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "folders.h"

namespace qel::cli {

void setup_list(CLI::App& app, CommandRun& chosen) {
  auto json = std::make_shared<bool>(false);
  auto* command = app.add_subcommand("list", "The listed folders; \"missing\" for one not there");
  command->add_flag("--json", *json, "One JSON object on standard output");
  command->callback([json, &chosen] {
    chosen = [json] {
      print_list(folder_entries(), *json);
      return Result::Ok;
    };
  });
}

}  // namespace qel::cli
