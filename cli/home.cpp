#include "home.h"

#include <qel/fatal.h>
#include <qel/settings_store.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/file.h"
#include "render.h"

namespace qel::cli {

bool prepare_home(const std::string& home) {
  if (!home.empty()) {
    if (auto set = platform::set_env("QEL_HOME", home); !set) {
      put_line(stderr, "qel: cannot set QEL_HOME: " + set.error().message());
      return false;
    }
  }
  try {
    const auto dir = data_dir();
    // The engine takes an existing path as it is; a file there would lose
    // every record written to it without a word.
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
      put_line(stderr,
               "qel: the data directory " + platform::path_to_utf8(dir) + " is not a directory");
      return false;
    }
  } catch (const FatalError& error) {
    put_line(stderr, std::string("qel: ") + error.what());
    return false;
  }
  return true;
}

}  // namespace qel::cli
