#include "home.h"

#include <qel/fatal.h>
#include <qel/settings_store.h>

#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/file.h"

namespace qel::cli {

std::expected<void, std::string> prepare_home(const std::string& home) {
  if (!home.empty()) {
    if (auto set = platform::set_env("QEL_HOME", home); !set) {
      return std::unexpected("cannot set QEL_HOME: " + set.error().message());
    }
  }
  try {
    const auto dir = data_dir();
    // The engine takes an existing path as it is; a file there would lose
    // every record written to it without a word.
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
      return std::unexpected("the data directory " + platform::path_to_utf8(dir) +
                             " is not a directory");
    }
  } catch (const FatalError& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace qel::cli
