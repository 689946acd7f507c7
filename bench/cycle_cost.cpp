// Row 6: sync_branch with nothing to do, with one commit each way and with one
// conflict to settle, against the same git commands run one after another
// from a shell.
#include <qel/litter.h>
#include <qel/sync_cycle.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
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

// A bare remote, the working clone that syncs, and a peer clone that pushes a
// commit of its own before each cycle that wants one coming in.
class Repos {
 public:
  explicit Repos(const fs::path& root)
      : remote_(root / "remote.git"), peer_(root / "peer"), work_(root / "work") {
    git_checked({"init", "--quiet", "--bare", "--initial-branch=main", remote_.string()});
    git_checked({"clone", "--quiet", remote_.string(), peer_.string()});
    git_checked({"-C", peer_.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    write_whole_file(peer_ / "peer.txt", "version 0\n");
    write_whole_file(peer_ / "work.txt", "version 0\n");
    write_whole_file(peer_ / "both.txt", "version 0\n");
    git_checked({"-C", peer_.string(), "add", "-A"});
    git_checked({"-C", peer_.string(), "commit", "--quiet", "-m", "first"});
    git_checked({"-C", peer_.string(), "push", "--quiet", "origin", "HEAD:refs/heads/main"});
    git_checked({"clone", "--quiet", remote_.string(), work_.string()});
  }

  /// One commit waiting on the remote and one change waiting in the working
  /// clone, after checking that the last cycle left both sides equal.
  void one_each_way() {
    converged();
    ++version_;
    peer_commit("peer.txt");
    write_whole_file(work_ / "work.txt", "version " + std::to_string(version_) + "\n");
  }

  /// A commit on the remote and a change in the working clone to the same
  /// line of one file, which the cycle settles by keeping both versions.
  void one_conflict() {
    converged();
    ++version_;
    peer_commit("both.txt");
    write_whole_file(work_ / "both.txt", "work " + std::to_string(version_) + "\n");
  }

  /// Throws unless the working clone holds what the remote holds.
  void converged() const {
    if (git_checked({"-C", work_.string(), "rev-parse", "HEAD"}) !=
        git_checked({"--git-dir=" + remote_.string(), "rev-parse", "main"})) {
      throw std::runtime_error("the last cycle did not bring both sides together");
    }
  }

  [[nodiscard]] const fs::path& work() const noexcept { return work_; }

 private:
  /// The peer brings itself up to the remote, changes `file` and pushes.
  void peer_commit(const std::string& file) {
    git_checked({"-C", peer_.string(), "fetch", "--quiet", "origin"});
    git_checked({"-C", peer_.string(), "reset", "--quiet", "--hard", "origin/main"});
    write_whole_file(peer_ / file, "version " + std::to_string(version_) + "\n");
    git_checked({"-C", peer_.string(), "commit", "--quiet", "-am", "peer"});
    git_checked({"-C", peer_.string(), "push", "--quiet", "origin", "HEAD:refs/heads/main"});
  }

  fs::path remote_, peer_, work_;
  int version_ = 0;
};

/// `text` as one word for sh, in single quotes.
std::string sh_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::vector<Row> measure_cycle_cost(const Config& config) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "qel-home");
  // Both contenders see the same git configuration: none of the user's, and
  // the identity in the working clone's own, so the cycle adds none.
  const GitBenchEnv git_env(scratch.path());
  EnvGuard qel_home("QEL_HOME", (scratch.path() / "qel-home").string());

  Repos repos(scratch.path());
  const std::string dir = repos.work().string();
  git_checked({"-C", dir, "config", "user.name", "qel-bench"});
  git_checked({"-C", dir, "config", "user.email", "qel-bench@example.invalid"});
  // The commands that sync_branch runs (traced with a git that logs its
  // arguments), in its order, with its arguments and its rule that a failed
  // command ends the cycle. The busy cycle's object ids come from the
  // commands before, as the engine's do; the replayed commit's parent is the
  // synced ref's commit, which the for-each-ref reads (the engine takes it
  // from the cat-file that the script also runs).
  const std::string prelude =
      "set -e\n"
      "g() { git -C " +
      sh_quoted(dir) +
      " \"$@\"; }\n"
      "t() { g -c http.lowSpeedLimit=1000 -c http.lowSpeedTime=60 -c fetch.unpackLimit=1 "
      "-c 'core.sshCommand=ssh -o ServerAliveInterval=15 -o ServerAliveCountMax=4' \"$@\"; }\n"
      "g rev-parse --show-toplevel >/dev/null\n"
      "g config -z --list >/dev/null\n"
      "g status --porcelain=v2 --branch -z --untracked-files=all >/dev/null\n";
  const std::string fetch =
      "t fetch --progress --no-tags origin +refs/heads/main:refs/remotes/origin/main 2>/dev/null\n"
      "set -- $(g for-each-ref '--format=%(objectname) %(refname)' refs/qel/synced/main "
      "refs/remotes/origin/main refs/heads/main)\n";
  const std::string idle_sh = prelude + fetch;
  std::string pathspecs = "printf '%s\\0' .";
  for (const std::string& exclude : litter_excludes() | std::views::drop(2)) {
    pathspecs += ' ';
    pathspecs += sh_quoted(exclude);
  }
  const std::string replay_sh =
      prelude + pathspecs +
      " | g add -A --pathspec-from-file=- --pathspec-file-nul\n"
      "g add -u\n"
      "g diff --cached --name-only -z >/dev/null\n"
      "g commit --quiet -m bench\n" +
      fetch +
      "synced=$3\n"
      "g merge-base --is-ancestor $synced refs/remotes/origin/main\n"
      "g rev-list --left-right --count HEAD...refs/remotes/origin/main >/dev/null\n"
      "set -- $(g rev-parse 'HEAD^{commit}' 'refs/remotes/origin/main^{commit}')\n"
      "mine=$1 theirs=$2\n"
      "ident=$(g var GIT_COMMITTER_IDENT)\n"
      "replayed=$(g rev-list --reverse --topo-order --no-merges $theirs..$mine)\n"
      "tree=$(g rev-parse --verify --end-of-options \"$theirs^{tree}\")\n"
      "echo $replayed | g cat-file --batch >/dev/null\n"
      "base=$(printf 'tree %s\\nparent %s\\nauthor %s\\ncommitter %s\\n\\nqel replay\\n' "
      "$tree $synced \"$ident\" \"$ident\" | g hash-object -t commit -w --stdin)\n";
  const std::string move_sh =
      "new=$(printf 'tree %s\\nparent %s\\nauthor %s\\ncommitter %s\\n\\nbench\\n' "
      "$merged $theirs \"$ident\" \"$ident\" | g hash-object -t commit -w --stdin)\n"
      "g read-tree -m -u $mine $new\n"
      "g update-ref -m 'qel: sync' refs/heads/main $new $mine\n"
      "g rev-list --count refs/remotes/origin/main..HEAD >/dev/null\n"
      "t push --progress origin HEAD:refs/heads/main 2>/dev/null\n"
      "g update-ref -m 'qel: synced' refs/qel/synced/main refs/remotes/origin/main\n";
  const std::string busy_sh =
      replay_sh +
      // sh drops the NULs of -z: the tree's id is the first 40 characters.
      "merged=$(g merge-tree --write-tree -z --messages $base $replayed || test $? = 1)\n"
      // The closing quote stands apart: "??'" would read as a trigraph.
      "id40='" +
      std::string(40, '?') +
      "'\n"
      "merged=${merged%\"${merged#$id40}\"}\n" +
      move_sh;
  // A conflict: the same commands with the two that settle it, `ls-tree` and
  // `mktree` of the merged tree. sh cannot hold the NULs of -z, so the script
  // uses the newline forms, which give the same for the fixture's plain
  // names: the merged tree, then each stage of the conflicted path. The path
  // keeps the remote's version (stage 2) and the local one (stage 3) goes
  // beside it under a name of its own; mktree sorts what it reads.
  const auto conflict_sh = [&](int round) {
    return replay_sh + "n=" + std::to_string(round) +
           "\n"
           "out=$(g merge-tree --write-tree --messages $base $replayed) || test $? = 1\n"
           "{\n"
           "  read -r merged\n"
           "  while read -r mode oid stage path && test -n \"$mode\"; do\n"
           "    case $stage in 2) kept=\"$mode blob $oid\" ;; 3) copied=\"$mode blob $oid\" ;; "
           "esac\n"
           "    file=$path\n"
           "  done\n"
           "} <<EOF\n"
           "$out\n"
           "EOF\n"
           "test -n \"$kept\" && test -n \"$copied\"\n"
           "copy=\"${file%.*} (conflict bench $n).${file##*.}\"\n"
           "merged=$(g ls-tree --full-tree $merged | {\n"
           "  while IFS= read -r entry; do\n"
           "    case $entry in *\"\t$file\") echo \"$kept\t$file\" ;; *) printf '%s\\n' \"$entry\" "
           ";; esac\n"
           "  done\n"
           "  echo \"$copied\t$copy\"\n"
           "} | g mktree)\n" +
           move_sh;
  };

  SyncOptions options;
  options.commit_message = "bench";
  bool all_ok = true;
  // A conflict cycle counts only if it settled exactly one path.
  const auto cycle = [&](std::size_t conflicts) {
    std::expected<SyncReport, SyncFailure> synced;
    const double ns = time_ns([&] { synced = sync_branch("main", repos.work(), options); });
    all_ok = all_ok && synced.has_value() && synced->conflicts.size() == conflicts;
    return ns;
  };

  Run idle_engine = [&] {
    repos.converged();
    return cycle(0);
  };
  Run idle_reference = [&] {
    repos.converged();
    return time_sh(idle_sh, all_ok);
  };
  Run busy_engine = [&] {
    repos.one_each_way();
    return cycle(0);
  };
  Run busy_reference = [&] {
    repos.one_each_way();
    return time_sh(busy_sh, all_ok);
  };
  Run conflict_engine = [&] {
    repos.one_conflict();
    return cycle(1);
  };
  int conflict_round = 0;
  Run conflict_reference = [&] {
    repos.one_conflict();
    return time_sh(conflict_sh(++conflict_round), all_ok);
  };

  auto idle = interleave(config.rounds(81, 5), config.rounds(3, 1), {idle_engine, idle_reference});
  auto busy = interleave(config.rounds(41, 3), config.rounds(2, 1), {busy_engine, busy_reference});
  auto conflict =
      interleave(config.rounds(41, 3), config.rounds(2, 1), {conflict_engine, conflict_reference});
  if (!all_ok) return {failed_row("6", "sync_branch", "a cycle failed")};
  repos.converged();
  const auto row = [](std::string id, std::string what, const std::vector<Samples>& samples,
                      double goal = 1.05, std::string goal_text = "<= 1.05x") {
    const double engine_ns = samples[0].median(), shell_ns = samples[1].median();
    return Row{std::move(id),
               std::move(what) + " (median of " + std::to_string(samples[0].size()) + ")",
               format_ns(engine_ns),
               format_ns(shell_ns),
               format_ratio(engine_ns / shell_ns),
               std::move(goal_text),
               engine_ns / shell_ns <= goal};
  };
  return {
      row("6a", "sync_branch with nothing to do vs its 5 git commands from sh", idle),
      row("6b", "sync_branch, one commit each way vs its 24 git commands from sh", busy),
      row("6c", "sync_branch settling one conflict (keep-both) vs its 26 git commands from sh",
          conflict, 1.10, "<= 1.10x"),
  };
}

}  // namespace qel::bench
