// The tests' sh.exe: git for Windows runs `sh -c "git-upload-pack '<path>'"`
// (receive-pack alike) for a clone, fetch or push by path, and there is no
// shell for Windows here. This one runs exactly one simple command and refuses
// anything else with status 127, as a shell does a command it cannot find.
//   sh -c <command line> [<$0> [<$1>...]]
// Hooks, aliases and editors that need a real shell do not work with it.
#include <cstdio>
#include <string>
#include <vector>

#include "sh_words.h"
#include "support/spawn_win32.h"
#include "support/wide_text_win32.h"

namespace {

constexpr int kRefused = 127;

int refuse(const std::string& why) {
  std::fprintf(stderr, "sh: %s (this sh runs one simple command only)\n", why.c_str());
  return kRefused;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using qel::testing::to_utf16;
  using qel::testing::to_utf8;
  if (argc < 3 || std::wstring_view(argv[1]) != L"-c") return refuse("usage: sh -c <command>");
  // After the command line come $0 and the positional parameters.
  std::vector<std::string> positional;
  for (int i = 4; i < argc; ++i) positional.push_back(to_utf8(argv[i]));
  const auto words = qel::testing::sh_words(to_utf8(argv[2]), positional);
  if (!words) return refuse(words.error());

  const auto program = qel::testing::find_program(to_utf16(words->front()));
  if (!program) return refuse(words->front() + ": not found");
  std::vector<std::wstring> args;
  for (std::size_t i = 1; i < words->size(); ++i) args.push_back(to_utf16((*words)[i]));
  std::fflush(nullptr);
  const auto code = qel::testing::run_and_wait(*program, args);
  if (!code)
    return refuse(words->front() + ": cannot start, error " + std::to_string(code.error()));
  return static_cast<int>(*code);
}
