// The rules that find the per-user data directory, apart from the environment
// they read, so that tests can give them a fake one.
#pragma once

#include <qel/data_dir.h>  // IWYU pragma: export

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qel {

/// The platform's per-user location for the engine's data, not yet created.
/// Throws FatalError when the platform gives no location.
[[nodiscard]] std::filesystem::path platform_data_dir();

/// Reads one environment variable: its UTF-8 value, or why there is none.
/// `platform::get_env` is the real one; tests pass a fake environment.
using EnvLookup = std::function<std::expected<std::string, platform::EnvError>(std::string_view)>;

/// The Windows location from `env`: LOCALAPPDATA\qel when that is present and
/// not empty, else USERPROFILE\AppData\Local\qel (an empty USERPROFILE counts
/// as present and gives a relative path). Throws FatalError "LOCALAPPDATA or
/// USERPROFILE must be set on Windows" when USERPROFILE is absent too.
[[nodiscard]] std::filesystem::path windows_data_dir(const EnvLookup& env);

/// The location elsewhere: $XDG_DATA_HOME/qel when XDG_DATA_HOME is present
/// and an absolute path, else $HOME/.local/share/qel (an empty HOME counts as
/// present). Throws FatalError "XDG_DATA_HOME or HOME must be set" otherwise.
[[nodiscard]] std::filesystem::path posix_data_dir(const EnvLookup& env);

}  // namespace qel
