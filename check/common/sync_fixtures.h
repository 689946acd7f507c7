// Fixtures of the sync checks: a usable-git probe, the scratch directory, the
// QEL_HOME override and scratch git repositories built with the real git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/scratch_env.h"

namespace qel::check {

/// The e-mail address of the scratch identity "qel-test", configured by
/// clone_repo and given on the command line of every commit_file.
inline constexpr std::string_view kScratchEmail = "qel-test@example.invalid";
inline constexpr std::string_view kScratchName = "qel-test";

/// The captured result of one git run: its exit status and every byte it
/// wrote to standard output and standard error.
struct ProcessOutput {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

/// An argument list as `["push", "origin", "main"]`, each word quoted and escaped.
[[nodiscard]] std::string args_form(std::span<const std::string> args);

/// A directory as one quoted, escaped string (each backslash written twice).
[[nodiscard]] std::string dir_form(const std::filesystem::path& dir);

/// True when `git --version` starts and exits successfully; prints nothing
/// and never stops the check.
[[nodiscard]] bool git_available();

/// The tests' scratch directory: made fresh in the temporary-files directory
/// and removed with everything in it at scope end; a failure to make one
/// throws, which stops the check.
using qel::testing::ScratchDir;

/// Points QEL_HOME at a directory until the guard ends, then sets it back to
/// its previous text, or removes it when it was unset or not valid Unicode.
/// A failure to set or remove the variable stops the check; at the end this
/// happens only when the check is not already stopping.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& dir);
  ~HomeOverride() noexcept(false);
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

  /// The text QEL_HOME held before, if it was valid Unicode.
  [[nodiscard]] const std::optional<std::string>& previous() const noexcept { return previous_; }

 private:
  std::optional<std::string> previous_;
  int unwinding_at_start_;
};

/// Runs `git -C <dir> <args...>` with no time limit and returns what it did,
/// whatever its exit status. Stops the check when git cannot be started.
[[nodiscard]] ProcessOutput git_output(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args);

/// Like git_output, but stops the check unless git exits successfully, with
/// "git <args> failed in <dir>: <stderr>".
void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// Like git_ok, and returns standard output decoded and trimmed.
[[nodiscard]] std::string git_stdout(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args);

/// The branch HEAD points at, also when it has no commit yet.
[[nodiscard]] std::string current_branch(const std::filesystem::path& dir);

/// Makes a bare repository at `path` (creating missing directories), asking
/// for "main" first and falling back to git's own default branch name when
/// git rejects --initial-branch.
void init_bare_remote(const std::filesystem::path& path);

/// Clones `remote` into `dest` (an empty remote is fine) and configures the
/// scratch identity there.
void clone_repo(const std::filesystem::path& remote, const std::filesystem::path& dest);

/// Writes `content` byte for byte to `dir`/`file`, adds and commits it as the
/// scratch identity, and returns the new commit's short id.
std::string commit_file(const std::filesystem::path& dir, std::string_view file,
                        std::string_view content, std::string_view message);

/// The file's text with each CR LF turned into LF; empty text when the file
/// cannot be read or is not valid UTF-8. Never stops the check.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

}  // namespace qel::check
