// Whole-file text for the tests: read it back, or write it in one step.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.h"

namespace qel::testing {

/// The whole file as text; empty when it cannot be read.
[[nodiscard]] inline std::string read_text(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  return content ? std::move(*content) : std::string{};
}

/// Writes the whole file, replacing what was there; throws on failure.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  if (auto written = platform::replace_file(path, text); !written) {
    throw std::runtime_error("cannot write " + path.string() + ": " + written.error().message());
  }
}

}  // namespace qel::testing
