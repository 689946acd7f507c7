#include "version.h"

#include <qel/git.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

namespace {

// A git that does not answer --version in this time is as good as none.
constexpr std::chrono::seconds kAskLimit{10};

[[nodiscard]] std::optional<std::string> ask_git(const std::string& option) {
  const std::vector<std::string> args{option};
  auto answer = run_git(args, std::nullopt, kAskLimit);
  if (!answer || answer->empty()) return std::nullopt;
  return *answer;
}

}  // namespace

std::string found_git() {
  const auto version = ask_git("--version");
  if (!version) {
#if defined(_WIN32)
    return "none found on PATH: install git for Windows (qel runs git.exe from PATH)";
#else
    return "none found on PATH: install git (qel runs git from PATH)";
#endif  // defined(_WIN32)
  }
  // The folder of git's own programs tells apart two gits of one version.
  const auto programs = ask_git("--exec-path");
  return programs ? *version + " (programs in " + *programs + ")" : *version;
}

std::string version_text() { return "qel " QEL_VERSION "\ngit: " + found_git(); }

}  // namespace qel::cli
