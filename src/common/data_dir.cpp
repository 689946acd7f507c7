#include "common/data_dir.h"

#include <qel/fatal.h>

#include <system_error>

#include "common/os_error.h"
#include "platform/file.h"

namespace qel {
namespace {

constexpr std::string_view kAppDirName = "qel";

/// Returns `candidate` once something exists there, creating it as a directory
/// with its missing ancestors first when nothing does. A regular file at the
/// path is returned as it is: the file operations on it fail later.
[[nodiscard]] std::filesystem::path ensure_dir(std::filesystem::path candidate,
                                               std::string_view fatal_message) {
  std::error_code ec;
  const auto status = std::filesystem::status(candidate, ec);
  if (!ec && std::filesystem::exists(status)) return candidate;

  std::filesystem::create_directories(candidate, ec);
  if (ec) {
    // Another process may have made it meanwhile; that counts as success.
    std::error_code again;
    if (std::filesystem::is_directory(candidate, again)) return candidate;
    throw FatalError(fatal_message, describe_os_error(ec));
  }
  return candidate;
}

}  // namespace

std::filesystem::path windows_data_dir(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    return platform::path_from_utf8(*local) / kAppDirName;
  }
  auto profile = env("USERPROFILE");
  if (!profile)
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                     platform::describe(profile.error()));
  return platform::path_from_utf8(*profile) / "AppData" / "Local" / kAppDirName;
}

std::filesystem::path posix_data_dir(const EnvLookup& env) {
  // A relative XDG_DATA_HOME is to be ignored: it would move with the current directory.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    return platform::path_from_utf8(*xdg) / kAppDirName;
  }
  auto home = env("HOME");
  if (!home)
    throw FatalError("XDG_DATA_HOME or HOME must be set", platform::describe(home.error()));
  return platform::path_from_utf8(*home) / ".local" / "share" / kAppDirName;
}

std::filesystem::path platform_data_dir() {
#if defined(_WIN32)
  return windows_data_dir(platform::get_env);
#else
  return posix_data_dir(platform::get_env);
#endif  // defined(_WIN32)
}

std::filesystem::path data_dir() {
  if (auto home = platform::get_env("QEL_HOME"); home && !home->empty()) {
    return ensure_dir(platform::path_from_utf8(*home), "Failed to create QEL_HOME directory");
  }
  return ensure_dir(platform_data_dir(), "Failed to create qel home directory");
}

}  // namespace qel
