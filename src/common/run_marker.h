// The marker that names the engine's own run in a working tree: written
// before the run changes anything, removed when it ends. A marker found by
// the next run (under the tree lock) is a run that was killed, and what it
// left (a rebase, a detached HEAD, lock files) is the engine's to recover;
// the same states without a marker are the user's and are left alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

/// The name of the marker under the git directory.
inline constexpr std::string_view kRunMarker = "qel/run";

/// What a marker says.
struct RunMarker {
  std::string what;    // "sync" or "pull": the pull is the one that rebases in the tree
  std::string branch;  // the branch the run works on, as "main"
  std::string pid;     // the process, for people reading the file
  std::string host;
  std::string stash;  // the stash entry the pull made of the tree's changes, once made
  // When the marker was written (its file's time): a git lock file that is
  // not older than this was made by a command of the run.
  std::filesystem::file_time_type written;
};

/// The marker's path under `git_dir`.
[[nodiscard]] std::filesystem::path run_marker_path(const std::filesystem::path& git_dir);

/// The marker the git directory holds; none when there is none. A torn
/// marker still names a run of ours (its fields then are empty).
[[nodiscard]] std::optional<RunMarker> read_run_marker(const std::filesystem::path& git_dir);

/// Removes the marker; a failure is ignored (the next run finds it again).
void remove_run_marker(const std::filesystem::path& git_dir);

/// A written marker, removed on destruction unless kept.
class RunMark {
 public:
  /// Writes the marker (replacing any) before the run changes the tree.
  [[nodiscard]] static std::expected<RunMark, std::error_code> write(
      const std::filesystem::path& git_dir, std::string_view what, std::string_view branch);
  RunMark(RunMark&& other) noexcept;
  RunMark& operator=(RunMark&&) = delete;
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark();

  /// Adds "`key` `value`" to the marker; a failure is dropped (what it
  /// would name is then found by hand, as in git's stash list).
  void note(std::string_view key, std::string_view value);

  /// Leaves the marker in place, as a kill would: for the tests' seams.
  void keep() noexcept { git_dir_.reset(); }

 private:
  RunMark(std::filesystem::path git_dir, std::string text)
      : git_dir_(std::move(git_dir)), text_(std::move(text)) {}
  std::optional<std::filesystem::path> git_dir_;
  std::string text_;
};

}  // namespace qel
