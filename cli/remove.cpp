// `qel remove DIR`: takes a folder off the list; its record stays.
#include <qel/folder_list.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

// The result of remove_listed_folder has three cases: an error when the list cannot be saved,
// false when the folder was not on it, true when it was taken off. The error is tested first,
// since *removed may be read only when there is a value.
[[nodiscard]] Result run_remove(const std::string& dir) {
  const auto removed = remove_listed_folder(platform::path_from_utf8(dir));
  if (!removed) {
    put_line(stderr, "qel: cannot save the list of folders: " + removed.error().message());
    return Result::Failed;
  }
  if (!*removed) {
    put_line(stderr, "qel: " + dir + " is not listed\nRun 'qel list' to see the listed folders.");
    return Result::Refused;
  }
  put_line(stdout, "removed " + dir);
  return Result::Ok;
}

}  // namespace

void setup_remove(CLI::App& app, CommandRun& chosen) {
  // Shared because the stored command reads the string after setup_remove has returned.
  auto dir = std::make_shared<std::string>();
  auto* command =
      app.add_subcommand("remove", "Take a folder off the list; its files and record stay");
  command->add_option("dir", *dir, "The listed folder")->type_name("DIR")->required();
  command->callback([dir, &chosen] { chosen = [dir] { return run_remove(*dir); }; });
}

}  // namespace qel::cli
