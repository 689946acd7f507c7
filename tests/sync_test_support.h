// Scratch directories and environment overrides for the sync engine's tests.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/file.h"

namespace qel::testing {

/// A fresh, empty, uniquely named directory under `base` (the system's
/// temporary directory unless given), removed with everything in it when the owner goes away.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / ("qel-sync-test-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        // Canonical, so that paths compare equal to what git and the engine print.
        path_ = std::filesystem::canonical(candidate);
        return;
      }
    }
    throw std::runtime_error("no unique scratch directory could be made");
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets (or removes) one environment variable and puts the old value back.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string_view> value) : name_(std::move(name)) {
    if (auto old = platform::get_env(name_)) old_ = std::move(*old);
    const auto done = value ? platform::set_env(name_, *value) : platform::unset_env(name_);
    if (!done) throw std::runtime_error("cannot set " + name_ + ": " + done.error().message());
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() {
    if (old_) {
      (void)platform::set_env(name_, *old_);
    } else {
      (void)platform::unset_env(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
