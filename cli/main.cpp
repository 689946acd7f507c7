// The `qel` command: the table of its commands, the command line parsed, and
// the chosen command run.
#include <qel/fatal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "home.h"
#include "platform/watch.h"
#include "render.h"
#include "usage.h"
#include "version.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "platform/utf16.h"
#endif  // defined(_WIN32)

namespace qel::cli {

namespace {

// What a command needs before it runs.
enum class Needs {
  Nothing,  // help
  DataDir,  // the data directory exists or can be made (--home, QEL_HOME)
};

struct Command {
  void (*setup)(CLI::App& app, CommandRun& chosen);
  Needs needs;
};

// In the order that --help lists them.
constexpr std::array kCommands{
    Command{setup_sync, Needs::DataDir},   Command{setup_pull, Needs::DataDir},
    Command{setup_status, Needs::DataDir}, Command{setup_clone, Needs::DataDir},
    Command{setup_watch, Needs::DataDir},  Command{setup_add, Needs::DataDir},
    Command{setup_remove, Needs::DataDir}, Command{setup_list, Needs::DataDir},
    Command{setup_help, Needs::Nothing},
};

constexpr std::string_view kDataDirNote =
    "The data directory (QEL_HOME, or --home) keeps a sync record per folder,\n"
    "keyed by the folder's absolute path.";

// What a command line that did not parse comes to, said on the way.
[[nodiscard]] Result usage_error(CLI::App& app, const CLI::ParseError& error, bool json) {
  // --help and --version end the parse too, and succeed.
  if (error.get_exit_code() == 0) return app.exit(error) == 0 ? Result::Ok : Result::Usage;
  const auto [fault, hint] = usage_fault(app, error);
  print_stopped_early(Result::Usage, "usage", fault, hint, json);
  return Result::Usage;
}

// Runs the chosen command; a fatal stop of the engine ends it with a message.
[[nodiscard]] Result run_guarded(const CommandRun& command, bool json) {
  try {
    return command();
  } catch (const FatalError& error) {
    print_stopped_early(Result::Failed, "fatal", error.what(), "", json);
    return Result::Failed;
  }
}

// "Global options:" and the application's own options, as each command's
// help lists its own: they are given before or after the command.
[[nodiscard]] std::string global_options_help(const CLI::App& app) {
  std::string out = "Global options (before or after the command):\n";
  for (const CLI::Option* option : app.get_options()) {
    if (option == app.get_help_ptr() || option == app.get_version_ptr()) continue;
    std::string line = "  " + option->get_name() + " " + option->get_type_name();
    constexpr std::size_t kColumn = 30;
    line.resize(std::max(kColumn, line.size() + 1), ' ');
    out += line + option->get_description() + "\n";
  }
  return out;
}

[[nodiscard]] Result run_command_line(int argc, const char* const* argv) {
  CLI::App app{"Keeps a folder of data in a git working tree in sync with its remote.", "qel"};
  app.set_version_flag("--version", version_text);
  // Each command's help ends the same way, after the global options.
  const std::string footer = "\n" + exit_codes_help() + "\n" + std::string(kDataDirNote);
  app.footer(footer);
  app.require_subcommand(1);
  app.fallthrough();
  std::string home;
  app.add_option("--home", home, "The data directory for this run (as QEL_HOME sets it)")
      ->type_name("DIR");

  // The callback of the parsed command fills its slot; the others stay empty.
  std::array<CommandRun, kCommands.size()> chosen;
  for (std::size_t i = 0; i < kCommands.size(); ++i) kCommands[i].setup(app, chosen[i]);
  const std::string global = global_options_help(app);
  for (CLI::App* command : app.get_subcommands({})) command->footer(global + footer);

  // Every --json run writes one object, a command line that does not parse
  // included: the word is looked for before the parse can fail.
  const bool json = asks_for_json(std::span(argv, static_cast<std::size_t>(argc)).subspan(1));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return usage_error(app, error, json);
  }
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (!chosen[i]) continue;
    if (kCommands[i].needs == Needs::DataDir) {
      if (auto ready = prepare_home(home); !ready) {
        print_stopped_early(Result::Refused, "data-dir", ready.error(), "", json);
        return Result::Refused;
      }
    }
    return run_guarded(chosen[i], json);
  }
  // Not reached: exactly one command is required.
  return Result::Usage;
}

}  // namespace

int run(int argc, const char* const* argv) {
  const Result result = run_command_line(argc, argv);
  // 128 + the signal's number, as shells report a command a signal ended.
  if (const int signal_number = platform::first_stop_signal();
      result == Result::Cancelled && signal_number > 0) {
    return 128 + signal_number;
  }
  return exit_code(result);
}

}  // namespace qel::cli

#if defined(_WIN32)
// wmain: the arguments arrive as UTF-16, not in the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  // Lines end in LF as on Linux and in git's own output: text mode would
  // turn them into CRLF, and JSON readers and scripts take LF.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // Owns the converted strings that the pointers below refer to, so it must outlive run.
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(qel::platform::win32::narrow_lossy(argv[i]));
  std::vector<const char*> pointers;
  // Taken only once args is complete: growing the vector could move the strings and leave earlier
  // pointers dangling.
  for (const auto& arg : args) pointers.push_back(arg.c_str());
  // The array holds exactly argc entries without the closing null pointer of a usual argv, so run
  // must go by argc.
  return qel::cli::run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return qel::cli::run(argc, argv); }
#endif  // defined(_WIN32)
