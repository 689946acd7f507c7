// Row 5: pull_branch on a clone one commit behind, against the same git
// commands run one after another from a shell.
#include <qel/git.h>
#include <qel/sync.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "git_env.h"
#include "measure.h"
#include "scratch.h"
#include "sections.h"
#include "support/scratch_env.h"

namespace qel::bench {

using qel::testing::EnvGuard;
using qel::testing::ScratchDir;

namespace {

namespace fs = std::filesystem;

std::string git(const std::vector<std::string>& args) { return git_checked(args); }

// A bare remote, a clone that pushes new commits to it, and the working clone
// that the pulls bring up to date.
class Repos {
 public:
  explicit Repos(const fs::path& root)
      : remote_(root / "remote.git"), seed_(root / "seed"), work_(root / "work") {
    git({"init", "--quiet", "--bare", "--initial-branch=main", remote_.string()});
    git({"clone", "--quiet", remote_.string(), seed_.string()});
    git({"-C", seed_.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    commit_and_push();
    git({"clone", "--quiet", remote_.string(), work_.string()});
  }

  // Puts the working clone exactly one commit behind the remote. Checks first
  // that the last pull brought it up to date.
  void fall_behind() {
    if (git({"-C", work_.string(), "rev-parse", "HEAD"}) !=
        git({"-C", seed_.string(), "rev-parse", "HEAD"})) {
      throw std::runtime_error("the last pull did not bring the working clone up to date");
    }
    commit_and_push();
  }

  [[nodiscard]] const fs::path& work() const noexcept { return work_; }

 private:
  void commit_and_push() {
    ++commits_;
    write_whole_file(seed_ / "notes.txt", "version " + std::to_string(commits_) + "\n");
    git({"-C", seed_.string(), "add", "notes.txt"});
    git({"-C", seed_.string(), "commit", "--quiet", "-m", "version " + std::to_string(commits_)});
    git({"-C", seed_.string(), "push", "--quiet", "origin", "main"});
  }

  fs::path remote_, seed_, work_;
  int commits_ = 0;
};

}  // namespace

std::vector<Row> measure_pull_cost(const Config& config) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "qel-home");
  // Both contenders see the same git configuration: none of the user's, a fixed identity.
  const GitBenchEnv git_env(scratch.path());
  EnvGuard qel_home("QEL_HOME", (scratch.path() / "qel-home").string());

  Repos repos(scratch.path());
  const std::string dir = repos.work().string();
  // The commands that pull_branch runs on a clean clone with no stale rebase
  // (traced with a git that logs its arguments), with its rule that a failed
  // fetch ends the pull: the stash, looked at before and after to tell
  // whether it made one, the fetch and the rebase.
  const std::string g = "git -C '" + dir + "' ";
  const std::string look = g + "rev-parse --quiet --verify refs/stash; ";
  const std::vector<std::string> shell{"sh", "-c",
                                       look + g + "stash --include-untracked; " + look + g +
                                           "fetch origin main && " + g +
                                           "rebase -X theirs origin/main"};
  bool all_ok = true;

  Run engine = [&] {
    repos.fall_behind();
    std::expected<void, GitError> pulled;
    double ns = time_ns([&] { pulled = pull_branch("main", repos.work()); });
    all_ok = all_ok && pulled.has_value();
    return ns;
  };
  Run reference = [&] {
    repos.fall_behind();
    std::optional<Captured> captured;
    double ns = time_ns([&] {
      auto result = run_captured(shell);
      if (result) captured = std::move(*result);
    });
    all_ok = all_ok && captured && captured->ended.success();
    return ns;
  };

  // What the pull spends on recording its outcome in the settings file (a load
  // and a save with its fsyncs), timed alone on the same success result.
  Run bookkeeping = [&] {
    const std::expected<std::string, GitError> success{std::string()};
    return time_ns([&] { record_pull_outcome(success); });
  };

  auto samples =
      interleave(config.rounds(81, 5), config.rounds(3, 1), {engine, reference, bookkeeping});
  if (!all_ok) return {failed_row("5", "pull_branch one commit behind", "a pull failed")};
  repos.fall_behind();  // checks that the last pull worked too
  double engine_ns = samples[0].median(), shell_ns = samples[1].median(),
         record_ns = samples[2].median();
  std::string runs = " (median of " + std::to_string(samples[0].size()) + ")";
  return {
      Row{"5a", "pull_branch one commit behind vs its 5 git commands from sh" + runs,
          format_ns(engine_ns), format_ns(shell_ns), format_ratio(engine_ns / shell_ns), "<= 1.05x",
          engine_ns / shell_ns <= 1.05},
      Row{"5b", "pull_branch: its outcome bookkeeping (record_pull_outcome), share" + runs,
          format_ns(engine_ns), format_ns(record_ns), format_percent(record_ns / engine_ns),
          "report", std::nullopt},
      Row{"5c", "pull_branch less its bookkeeping vs the same sh commands" + runs,
          format_ns(engine_ns - record_ns), format_ns(shell_ns),
          format_ratio((engine_ns - record_ns) / shell_ns), "report", std::nullopt},
  };
}

}  // namespace qel::bench
