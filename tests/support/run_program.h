// Running a program of the tests to its end, and the variable that names the
// temporary-files directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/limits.h"

namespace qel::testing {

/// The variable that names the temporary-files directory: Windows reads TMP
/// (GetTempPathW), POSIX reads TMPDIR.
#if defined(_WIN32)
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif  // defined(_WIN32)

/// How a program run to its end ended, and every byte it wrote.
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
  platform::Outputs outputs = child->read_outputs(kOutputGrace);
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

/// Starts `program` once per entry of `runs`, each with its arguments, so that
/// they run at once; then waits for each and expects it to succeed.
inline void run_at_once(const std::filesystem::path& program,
                        const std::vector<std::vector<std::string>>& runs) {
  std::vector<platform::Process> children;
  for (const auto& args : runs) {
    auto child =
        platform::Process::spawn({.program = platform::path_to_utf8(program), .args = args});
    ASSERT_TRUE(child.has_value()) << "cannot start " << program << ": " << child.error().message();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    const auto outputs = child.read_outputs(std::chrono::milliseconds(0));
    const auto status = child.wait();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(status->success())
        << "child ended with " << status->code << ": " << outputs.stderr_bytes;
    child.reap();
  }
}

/// True when the directory holds nothing.
inline bool is_empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}

}  // namespace qel::testing
