// Helpers of the check's tests: the temporary-directory variable, private git
// wrappers and running a program to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync_fixtures.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"

namespace qel::check::testing_support {

/// The variable that names the temporary-files directory: Windows reads TMP
/// (GetTempPathW), POSIX reads TMPDIR.
#if defined(_WIN32)
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif  // defined(_WIN32)

/// What separates the entries of PATH.
#if defined(_WIN32)
inline constexpr char kPathSeparator = ';';
#else
inline constexpr char kPathSeparator = ':';
#endif  // defined(_WIN32)

/// The absolute path of the first program `name` on PATH (on Windows
/// `name`.exe), or nullopt.
inline std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  auto path = platform::get_env("PATH");
  if (!path) return std::nullopt;
  std::string file(name);
#if defined(_WIN32)
  file += ".exe";
#endif  // defined(_WIN32)
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(kPathSeparator);
    const std::string_view entry = rest.substr(0, end);
    if (!entry.empty()) {
      std::filesystem::path candidate = platform::path_from_utf8(entry) / file;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

struct RunResult {
  int code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

/// Runs a program with the current environment and waits for it without limit.
inline RunResult run_program(const std::filesystem::path& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = platform::path_to_utf8(program);
  spec.args = std::move(args);
  spec.own_group = false;
  auto child = platform::Process::spawn(spec);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
    return {};
  }
  platform::Outputs outputs = child->read_outputs(std::chrono::milliseconds(0));
  auto status = child->wait();
  if (!status) {
    ADD_FAILURE() << "cannot wait for " << program << ": " << status.error().message();
    return {};
  }
  child->reap();
#if defined(_WIN32)
  // The C runtime writes text-mode streams with CR LF; compare them as LF.
  for (std::string* bytes : {&outputs.stdout_bytes, &outputs.stderr_bytes}) {
    std::string folded;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (!((*bytes)[i] == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n'))
        folded += (*bytes)[i];
    }
    *bytes = std::move(folded);
  }
#endif  // defined(_WIN32)
  return {status->code, std::move(outputs.stdout_bytes), std::move(outputs.stderr_bytes)};
}

/// True when the directory holds nothing.
inline bool is_empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}

/// The whole file, or empty text.
inline std::string slurp(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : std::string();
}

}  // namespace qel::check::testing_support
