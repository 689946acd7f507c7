// `qel add DIR [--branch NAME]`: lists a folder for `sync --all`, `status`
// and `list`.
#include <qel/folder_list.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "commands.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

struct AddArgs {
  std::string dir;
  std::string branch;
};

// Checks the directory before touching the list, so a refused DIR leaves the list as it was.
[[nodiscard]] Result run_add(const AddArgs& args) {
  const auto dir = platform::path_from_utf8(args.dir);
  // With the error_code overload a path that cannot be examined does not throw: it counts as not a
  // directory and is refused.
  if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
    put_line(stderr, "qel: " + args.dir + " is not a directory");
    return Result::Refused;
  }
  // An omitted or empty --branch is passed on as nullopt, not as an empty name.
  const auto added = add_listed_folder(
      dir, args.branch.empty() ? std::nullopt : std::optional<std::string>(args.branch));
  if (!added) {
    put_line(stderr, "qel: cannot save the list of folders: " + added.error().message());
    return Result::Failed;
  }
  // Prints the path the list returned, which need not be spelled as the user typed it.
  put_line(stdout, "added " + added->path);
  return Result::Ok;
}

}  // namespace

void setup_add(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<AddArgs>();
  auto* command = app.add_subcommand("add", "List a folder for sync --all, status and list");
  command->add_option("dir", args->dir, "The working tree")->type_name("DIR")->required();
  command
      ->add_option("--branch", args->branch,
                   "The branch to sync (default: the branch HEAD is on at each sync)")
      ->type_name("NAME");
  // The run happens after this function has returned, so the lambdas share ownership of `args`;
  // `chosen` is held by reference and must outlive the parsing.
  command->callback([args, &chosen] { chosen = [args] { return run_add(*args); }; });
}

}  // namespace qel::cli
