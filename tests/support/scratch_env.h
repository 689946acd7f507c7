// Test guards: a scratch directory removed at scope end, and an environment
// variable put back exactly as it was.
#pragma once

#include <cstdlib>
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

/// Gives the owner back what remove_all needs below `root`: a test may have
/// taken access away from a directory, and git writes its objects read-only,
/// which Windows does not delete. Failures are ignored.
inline void make_removable(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec)) continue;
    const auto access = it->is_directory(entry_ec) ? std::filesystem::perms::owner_all
                                                   : std::filesystem::perms::owner_write;
    std::filesystem::permissions(it->path(), access, std::filesystem::perm_options::add, entry_ec);
  }
}

/// A fresh, empty, uniquely named directory under `base` (the temporary-files
/// directory unless given), removed with everything in it when the guard ends;
/// a failed removal is ignored. Throws std::runtime_error when none can be made.
class ScratchDir {
 public:
  ScratchDir() : ScratchDir(temp_base()) {}
  explicit ScratchDir(const std::filesystem::path& base) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = "qel-test-" + std::to_string(random()) + std::to_string(random());
      auto candidate = base / platform::path_from_utf8(name);
      std::error_code ec;
      if (!std::filesystem::create_directory(candidate, ec)) continue;
      // Canonical, so that paths compare equal to what git and the engine print.
      auto canonical = std::filesystem::canonical(candidate, ec);
      path_ = ec ? std::move(candidate) : std::move(canonical);
      return;
    }
    throw std::runtime_error("failed to make a scratch directory under " +
                             platform::path_to_utf8(base));
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    make_removable(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// Always true: a guard that could make no directory has thrown.
  [[nodiscard]] bool ok() const noexcept { return !path_.empty(); }

 private:
  // An absolute base, so that path() is absolute even when canonical() fails.
  static std::filesystem::path temp_base() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (!ec) base = std::filesystem::absolute(base, ec);
    if (ec) {
      throw std::runtime_error("failed to find the temporary-files directory: " + ec.message());
    }
    return base;
  }

  std::filesystem::path path_;
};

/// Saves one environment variable and, given a value, sets it (or removes it,
/// given nullopt); on destruction puts back the old value or its absence.
/// Throws std::runtime_error when the variable cannot be set or removed.
/// A POSIX value that is not valid UTF-8 is saved and put back as raw bytes; on
/// Windows such a value cannot be read as UTF-8 and is removed at the end.
class EnvGuard {
 public:
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    if (auto old = platform::get_env(name_)) {
      old_ = std::move(*old);
    } else if (old.error() == EnvError::NotUnicode) {
#if !defined(_WIN32)
      // NOLINTNEXTLINE(concurrency-mt-unsafe): tests change the environment from one thread.
      if (const char* raw = std::getenv(name_.c_str())) old_ = std::string(raw);
#endif  // !defined(_WIN32)
    }
  }
  EnvGuard(std::string name, std::optional<std::string_view> value) : EnvGuard(std::move(name)) {
    const auto done = value ? platform::set_env(name_, *value) : platform::unset_env(name_);
    if (!done) throw std::runtime_error("cannot set " + name_ + ": " + done.error().message());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (!old_) {
      (void)platform::unset_env(name_);
      return;
    }
#if !defined(_WIN32)
    // Raw bytes, so that a value that is not UTF-8 comes back unchanged.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above.
    (void)::setenv(name_.c_str(), old_->c_str(), 1);
#else
    (void)platform::set_env(name_, *old_);
#endif  // !defined(_WIN32)
  }

 private:
  using EnvError = platform::EnvError;
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qel::testing
