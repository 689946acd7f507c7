// Test helpers: a scratch directory removed after the test, and environment
// variables put back as they were.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/env.h"

namespace qel_test {

/// A fresh directory under the temporary-files directory, removed with its
/// contents on destruction (owner access to directories is given back first).
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("qel-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, entry_ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] bool ok() const noexcept { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

/// Saves one variable and puts it back (or removes it) on destruction.
class EnvRestore {
 public:
  explicit EnvRestore(std::string name) : name_(std::move(name)) {
    if (auto value = qel::platform::get_env(name_)) saved_ = std::move(*value);
  }
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;
  ~EnvRestore() {
    if (saved_) (void)qel::platform::set_env(name_, *saved_);
    else (void)qel::platform::unset_env(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace qel_test
