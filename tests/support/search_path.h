// Finding a program on PATH the way the process launcher does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/file.h"

namespace qel::testing {

/// What separates the entries of PATH.
#if defined(_WIN32)
inline constexpr char kPathSeparator = ';';
#else
inline constexpr char kPathSeparator = ':';
#endif  // defined(_WIN32)

/// The file name of the program `name`: on Windows `name`.exe.
[[nodiscard]] inline std::string program_file(std::string_view name) {
  std::string file(name);
#if defined(_WIN32)
  file += ".exe";
#endif  // defined(_WIN32)
  return file;
}

/// The absolute path of the first program `name` on PATH (its program_file),
/// or nullopt when no entry holds one.
[[nodiscard]] inline std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  auto path = platform::get_env("PATH");
  if (!path) return std::nullopt;
  const std::string file = program_file(name);
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(kPathSeparator);
    const std::string_view entry = rest.substr(0, end);
    if (!entry.empty()) {
      std::filesystem::path candidate = platform::path_from_utf8(entry) / file;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error)) {
        return std::filesystem::absolute(candidate, error);
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace qel::testing
