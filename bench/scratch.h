// Scratch directories and environment overrides for the benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qel::bench {

/// A fresh directory in the temporary-files directory, removed with all its
/// contents when the owner goes. Throws std::system_error when it cannot be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable for the whole process and puts the previous
/// value (or its absence) back on destruction.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::string& value);
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// PATH with `dir` put in front, so that a stand-in `git` there is found first.
[[nodiscard]] std::string path_with_first(const std::filesystem::path& dir);

/// Writes `content` as the whole file; throws std::system_error on failure.
void write_whole_file(const std::filesystem::path& path, const std::string& content);

}  // namespace qel::bench
