// The two-way sync of a working tree: commit local changes, fetch, rebase,
// push, and record the outcome.
#include <qel/litter.h>
#include <qel/settings_store.h>
#include <qel/sync_cycle.h>
#include <qel/timestamp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/folder_record.h"
#include "common/git_text.h"
#include "common/killed_run.h"
#include "common/merge.h"
#include "common/outcome.h"
#include "common/porcelain.h"
#include "common/pull_stash.h"
#include "common/recovery.h"
#include "common/run_marker.h"
#include "common/stale_locks.h"
#include "common/sync_checks.h"
#include "common/sync_failure.h"
#include "common/text.h"
#include "common/tree_git.h"
#include "common/tree_lock.h"
#include "common/tree_update.h"
#include "common/worktree_merge.h"
#include "platform/file.h"
#include "platform/identity.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fetch-rebase-push rounds, when pushes of other clones keep winning the race.
constexpr std::uint32_t kRounds = 3;

using Done = std::expected<void, SyncFailure>;

/// Text that git takes whole in an identity: no control characters and none
/// of the angle brackets that frame an e-mail address.
[[nodiscard]] std::string identity_text(std::string_view text, std::string_view fallback) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && c != '<' && c != '>') out += c;
  }
  return out.empty() ? std::string(fallback) : out;
}

/// A command's error as one line for people.
[[nodiscard]] std::string failure_text(const RunError& error) {
  if (const auto* nonzero = std::get_if<Nonzero>(&error)) {
    std::string text(trim_white_space(nonzero->stderr_text));
    std::ranges::replace(text, '\n', ' ');
    return text;
  }
  if (std::optional<GitError> git = git_error(error)) return debug_form(*git);
  return "cancelled";
}

[[nodiscard]] std::string default_message() {
  return concat(
      {"Sync from ", identity_text(platform::host_name(), "this machine"), " at ", now_ts()});
}

class Cycle {
 public:
  Cycle(std::string_view branch, const fs::path& dir, fs::path git_dir, const SyncOptions& options)
      : branch_(branch),
        // The full ref: a tag of the same short name would win over it.
        upstream_("refs/remotes/origin/" + branch_),
        dir_(dir),
        git_dir_(std::move(git_dir)),
        options_(options),
        git_(dir, options.deadline, options.stop, options.limits) {}

  /// The checks of run() alone: nothing is recovered, nothing changes.
  [[nodiscard]] Done check() {
    checking_only_ = true;
    if (auto scan = look(); !scan) return std::unexpected(std::move(scan.error()));
    return {};
  }

  [[nodiscard]] std::expected<SyncReport, SyncFailure> run() {
    auto scan = look();
    if (!scan) return std::unexpected(std::move(scan.error()));
    if (const Done committed = commit(*scan); !committed) {
      return std::unexpected(committed.error());
    }
    if (stopped_at("committed")) return std::unexpected(seam_stop("committed"));
    for (std::uint32_t round = 1; round <= kRounds; ++round) {
      report_.rounds = round;
      auto settled = sync_round(scan->head.empty(), round == kRounds);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (*settled) break;
    }
    remember_synced();
    phase(SyncPhase::Done);
    return report_;
  }

 private:
  void phase(SyncPhase p) const {
    if (options_.on_phase) options_.on_phase(p);
  }

  /// The failure of a command of `step`; Cancelled when a stop request ended it.
  [[nodiscard]] SyncFailure failed(SyncStep step, RunError error, std::string_view what) const {
    // A stop request that came while git was ending on its own still cancels.
    if (git_.stop_requested()) error = Cancelled{};
    return run_failure(step, error, what, concat({"cancelled during ", to_string(step)}),
                       git_.remote_host());
  }

  /// git printed what the engine cannot read.
  [[nodiscard]] static SyncFailure unreadable(SyncStep step, std::string_view out) {
    std::string text = "unexpected rev-list output: ";
    text += out;
    return git_failure(step, Nonzero{std::move(text)}, "git rev-list");
  }

  [[nodiscard]] std::expected<StatusScan, SyncFailure> status() {
    auto out = git_.run_bytes(
        {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"}, kCommandLimit);
    if (!out) {
      if (says_not_a_repository(out.error())) {
        return std::unexpected(not_a_working_tree(git_.dir_text()));
      }
      return std::unexpected(failed(SyncStep::Commit, std::move(out.error()), "git status"));
    }
    return parse_status(*out);
  }

  /// The branch that a rebase left unfinished in this tree was rebasing, as
  /// its full ref name; empty when it cannot be read.
  [[nodiscard]] std::string rebasing_branch() const {
    for (const char* marker : {"rebase-merge", "rebase-apply"}) {
      if (const auto name = platform::read_file(git_dir_ / marker / "head-name", 4096)) {
        return std::string(trim_white_space(*name));
      }
    }
    return {};
  }

  /// True when the rebase left in the tree was rebasing our branch: HEAD is on
  /// it, or detached by the rebase that started from it.
  [[nodiscard]] bool rebasing_ours(const StatusScan& scan) const {
    const std::optional<std::string>& on = scan.branch;
    if (on.has_value()) return on.value() == branch_;
    return rebasing_branch() == "refs/heads/" + branch_;
  }

  [[nodiscard]] Done on_branch(const StatusScan& scan) const {
    const std::optional<std::string>& on = scan.branch;
    if (!on.has_value()) {
      return std::unexpected(refusal(Refusal::NotOnBranch, "HEAD is detached, not on " + branch_));
    }
    if (on.value() != branch_) {
      return std::unexpected(
          refusal(Refusal::NotOnBranch, "HEAD is on " + on.value() + ", not on " + branch_));
    }
    return {};
  }

  /// A tree update that a kill interrupted is finished or undone before
  /// anything else reads the tree.
  [[nodiscard]] Done finish_interrupted_move() {
    std::error_code error;
    if (!fs::exists(tree_update_marker(git_dir_), error)) return {};
    phase(SyncPhase::Recovering);
    TreeGit mover(dir_, std::chrono::milliseconds::max(), {}, options_.limits);
    auto finished = finish_tree_update(mover, git_dir_);
    if (!finished) {
      return std::unexpected(
          failed(SyncStep::Recover, std::move(finished.error().error), finished.error().what));
    }
    return {};
  }

  /// Puts right what a killed run left, before anything else reads the tree:
  /// the lock files of its git commands, a tree update, and (the pull's) a
  /// rebase under way or a detached HEAD, keeping every change the tree
  /// holds. Then marks this run as the engine's, until it ends.
  [[nodiscard]] Done recover() {
    const std::optional<RunMarker> killed = read_run_marker(git_dir_);
    // The private worktree of a killed merge holds nothing of the user's.
    if (!clear_worktree_merge(git_dir_)) {
      return std::unexpected(SyncFailure{
          .step = SyncStep::Recover,
          .refusal = std::nullopt,
          .git = std::nullopt,
          .message =
              concat({"cannot remove ",
                      platform::path_to_utf8(git_dir_ / platform::path_from_utf8(kWorktreeMerge)),
                      ", which an interrupted merge left"})});
    }
    if (auto cleared =
            clear_stale_locks(git_dir_, killed ? std::optional(killed->written) : std::nullopt);
        !cleared) {
      return std::unexpected(SyncFailure{.step = SyncStep::Recover,
                                         .refusal = std::nullopt,
                                         .git = std::nullopt,
                                         .message = foreign_lock_advice(cleared.error(), dir_)});
    }
    if (Done finished = finish_interrupted_move(); !finished) return finished;
    if (killed) {
      phase(SyncPhase::Recovering);
      if (rebase_marker_present(dir_)) count_recovered_abort();
      TreeGit mover(dir_, std::chrono::milliseconds::max(), {});
      auto recovered = recover_killed_run(
          mover, dir_, killed->branch.empty() ? std::string_view(branch_) : killed->branch,
          CopyNaming{.host = platform::host_name(), .now = started_}, kAbortLimit);
      if (!recovered) {
        return std::unexpected(SyncFailure{
            .step = SyncStep::Recover,
            .refusal = std::nullopt,
            .git = std::nullopt,
            .message =
                concat({"what an interrupted sync left in ", git_.dir_text(),
                        " could not be undone (", recovered.error().what, ": ",
                        failure_text(recovered.error().error), "); the tree's changes are kept"})});
      }
      // What a killed pull stashed goes back too; what cannot stays in the
      // stash list.
      if (!killed->stash.empty()) (void)restore_changes(mover, killed->stash, kAbortLimit);
      report_.recovered = recovered->undone;
      for (Conflict& kept : recovered->kept) report_.conflicts.push_back(std::move(kept));
    }
    auto mark = RunMark::write(git_dir_, "sync", branch_);
    if (!mark) {
      return std::unexpected(SyncFailure{
          .step = SyncStep::Recover,
          .refusal = std::nullopt,
          .git = std::nullopt,
          .message = concat({"cannot write ", platform::path_to_utf8(run_marker_path(git_dir_)),
                             ": ", mark.error().message()})});
    }
    mark_.emplace(std::move(*mark));
    return {};
  }

  /// True when the test's seam ends the cycle at `point`, as a kill would:
  /// the run's marker stays.
  [[nodiscard]] bool stopped_at(std::string_view point) {
    if (!options_.seam || !options_.seam(point)) return false;
    if (mark_) mark_->keep();
    return true;
  }

  [[nodiscard]] static SyncFailure seam_stop(std::string_view point) {
    return SyncFailure{.step = SyncStep::Cancelled,
                       .refusal = std::nullopt,
                       .git = std::nullopt,
                       .message = concat({"stopped at ", point})};
  }

  /// Refuses a tree that is not on the branch, or whose branch is unborn while
  /// the remote already has it; recovers a stale rebase of the branch.
  [[nodiscard]] std::expected<StatusScan, SyncFailure> look() {
    if (Done own = check_own_tree(git_, dir_, SyncStep::Commit); !own) {
      return std::unexpected(own.error());
    }
    auto config = git_.run({"config", "-z", "--list"}, kCommandLimit);
    if (!config) {
      return std::unexpected(failed(SyncStep::Commit, std::move(config.error()), "git config"));
    }
    config_keys_ = config_keys(*config);
    git_.set_remote(config_value(*config, "remote.origin.url"),
                    std::ranges::find(config_keys_, "core.sshcommand") != config_keys_.end());
    if (Done origin = check_origin(config_keys_, git_.dir_text()); !origin) {
      return std::unexpected(origin.error());
    }
    if (!checking_only_) {
      if (Done recovered = recover(); !recovered) return std::unexpected(recovered.error());
    }
    if (Done idle = check_no_operation(git_dir_, git_.dir_text()); !idle) {
      return std::unexpected(idle.error());
    }
    auto scan = status();
    if (!scan) return scan;
    // The check alone: what a killed run of ours left, the cycle recovers
    // first and checks the rest on the tree it leaves.
    if (checking_only_ && read_run_marker(git_dir_) &&
        (rebase_marker_present(dir_) || !scan->branch.has_value())) {
      return scan;
    }
    // Whatever recovery was needed is done: a rebase now is the user's own.
    if (rebase_marker_present(dir_)) {
      return std::unexpected(
          refusal(Refusal::InProgress, concat({"a rebase is in progress in ", git_.dir_text(),
                                               "; finish it or run git rebase --abort"})));
    }
    if (Done on = on_branch(*scan); !on) return std::unexpected(on.error());
    if (Done merged = check_merged(*scan, git_.dir_text()); !merged) {
      return std::unexpected(merged.error());
    }
    if (Done alone = check_nested(git_, dir_, *scan); !alone) return std::unexpected(alone.error());
    if (scan->head.empty()) {
      // An unborn branch is the first sync into an empty remote; a remote
      // that has the branch already wants a clone instead of a second root.
      phase(SyncPhase::Fetching);
      const auto heads =
          git_.ask_remote({"ls-remote", "--heads", "origin", "refs/heads/" + branch_});
      if (!heads) return std::unexpected(failed(SyncStep::Fetch, heads.error(), "git ls-remote"));
      if (!heads->empty()) {
        return std::unexpected(
            refusal(Refusal::UnbornBranch, branch_ + " has no commit here but exists on origin: "
                                                     "clone_branch makes the first sync"));
      }
    }
    return scan;
  }

  /// `add -A`, minus editors' litter unless the caller wants it.
  /// Stages everything and commits it when anything is staged.
  [[nodiscard]] Done commit(const StatusScan& scan) {
    phase(SyncPhase::Committing);
    if (scan.changed == 0 && scan.untracked == 0) return {};
    if (auto added = add_readable(scan); !added) {
      return std::unexpected(failed(SyncStep::Commit, std::move(added.error()), "git add"));
    }
    // Tracked files stay tracked, whatever their names: the excludes above
    // only keep new litter out.
    if (!options_.include_temp) {
      if (auto updated = add_pathspecs("-u", unreadable_); !updated) {
        return std::unexpected(failed(SyncStep::Commit, std::move(updated.error()), "git add"));
      }
    }
    auto staged = git_.run({"diff", "--cached", "--name-only", "-z"}, kCommandLimit);
    if (!staged)
      return std::unexpected(failed(SyncStep::Commit, std::move(staged.error()), "git diff"));
    const std::uint32_t files = count_entries(*staged);
    if (files == 0) return {};
    ensure_identity();
    const std::string message =
        options_.commit_message.empty() ? default_message() : options_.commit_message;
    if (auto made = git_.run({"commit", "--quiet", "-m", message}, kCommandLimit); !made) {
      return std::unexpected(failed(SyncStep::Commit, std::move(made.error()), "git commit"));
    }
    report_.committed_files += files;
    return {};
  }

  /// `add -A`, minus the files this process cannot read: git would fail the
  /// whole add on any one of them. Those are named in the report instead.
  [[nodiscard]] std::expected<std::string, RunError> add_readable(const StatusScan& scan) {
    unreadable_.clear();
    for (const std::string& path : scan.to_read) {
      const auto read = platform::read_file(dir_ / platform::path_from_utf8(path), 0);
      if (read || read.error() != std::errc::permission_denied) continue;
      report_.skipped.push_back(decode_utf8_lossy(path));
      unreadable_ += ":(exclude,literal)";
      unreadable_ += path;
      unreadable_ += '\0';
    }
    std::string pathspecs = unreadable_;
    if (!options_.include_temp) {
      // litter_excludes() opens with "--" and "." for a command line.
      for (const std::string& exclude : litter_excludes() | std::views::drop(2)) {
        pathspecs += exclude;
        pathspecs += '\0';
      }
    }
    return add_pathspecs("-A", pathspecs);
  }

  /// `git add <mode>` of the whole tree but `excludes` (NUL-terminated
  /// pathspecs), through standard input: a path reaches git byte for byte,
  /// whatever it holds.
  [[nodiscard]] std::expected<std::string, RunError> add_pathspecs(std::string_view mode,
                                                                   std::string_view excludes) {
    if (excludes.empty()) return git_.run({"add", std::string(mode)}, kCommandLimit);
    std::string pathspecs(".\0", 2);
    pathspecs += excludes;
    return git_.run_with_input(
        {"add", std::string(mode), "--pathspec-from-file=-", "--pathspec-file-nul"}, pathspecs,
        kCommandLimit);
  }

  /// Where neither the repository nor the user's configuration names a
  /// committer, the account and host names do, for this cycle's commands only.
  void ensure_identity() {
    if (identity_checked_) return;
    identity_checked_ = true;
    // Read from the listing that the checks took: it always succeeds, so no
    // exit status or stderr (which GIT_TRACE fills) has to be judged.
    const auto configured = [this](std::string_view key) {
      return std::ranges::find(config_keys_, key) != config_keys_.end();
    };
    const std::string account = identity_text(platform::account_name(), "qel");
    std::vector<std::string> options;
    if (!configured("user.name")) {
      options.insert(options.end(), {"-c", "user.name=" + account});
    }
    if (!configured("user.email")) {
      options.insert(options.end(), {"-c", "user.email=" + account + "@" +
                                               identity_text(platform::host_name(), "localhost")});
    }
    git_.add_options(options);
  }

  /// One fetch-rebase-push round: true when the cycle is done, false when the
  /// push lost a race and another round may settle it.
  [[nodiscard]] std::expected<bool, SyncFailure> sync_round(bool was_unborn, bool last_round) {
    auto remote_has_branch = fetch();
    if (!remote_has_branch) return std::unexpected(std::move(remote_has_branch.error()));
    if (stopped_at("fetched")) return std::unexpected(seam_stop("fetched"));
    if (*remote_has_branch) {
      if (Done kept = check_not_rewritten(); !kept) return std::unexpected(kept.error());
    }
    auto ahead = *remote_has_branch ? catch_up() : ahead_of_nothing(was_unborn);
    if (!ahead) return std::unexpected(std::move(ahead.error()));
    if (*ahead == 0) return true;
    return push(*ahead, *remote_has_branch, last_round);
  }

  /// Fetches the branch into its remote-tracking ref: true when the remote
  /// has it, false when it does not (the first sync: the push creates it).
  [[nodiscard]] std::expected<bool, SyncFailure> fetch() {
    phase(SyncPhase::Fetching);
    auto fetched =
        // Tags are not followed: a tag that anyone pushed must neither shadow
        // a ref of ours nor make the fetch fail on a clash with a local tag.
        git_.transfer({"fetch", "--no-tags", "origin", "+refs/heads/" + branch_ + ":" + upstream_});
    if (fetched) return true;
    if (!git_.stop_requested() && says_remote_branch_missing(fetched.error())) return false;
    return std::unexpected(failed(SyncStep::Fetch, std::move(fetched.error()), "git fetch"));
  }

  /// The ref that holds the remote commit this tree last synced with.
  [[nodiscard]] std::string synced_ref() const { return "refs/qel/synced/" + branch_; }

  /// Fails when the remote branch no longer holds the commit this tree last
  /// synced with while the local history still does: merging and pushing
  /// would put back what whoever rewrote the remote took out. With
  /// accept_rewrite, what the remote dropped stays dropped instead.
  [[nodiscard]] Done check_not_rewritten() {
    since_.clear();
    auto tips = ref_tips();
    if (!tips) return std::unexpected(std::move(tips.error()));
    tips_ = *tips;
    const std::string& last = tips_.synced;
    const std::string& tip = tips_.upstream;
    synced_is_tip_ = !last.empty() && last == tip;
    // Never synced since the engine kept the ref: nothing to compare. The
    // same commit on both (an idle cycle): nothing rewritten.
    if (last.empty() || last == tip) return {};
    auto on_remote = ancestor(last, upstream_);
    if (!on_remote) return std::unexpected(std::move(on_remote.error()));
    if (*on_remote) return {};
    auto here = ancestor(last, "HEAD");
    if (!here) return std::unexpected(std::move(here.error()));
    // The local history left it too (the user took the rewrite in by hand):
    // nothing the remote dropped would go back.
    if (!*here) return {};
    if (options_.accept_rewrite) {
      since_ = last;
      return {};
    }
    auto dropped = git_.run({"log", "--format=%h %s", last, "^" + upstream_}, kCommandLimit);
    if (!dropped) {
      return std::unexpected(failed(SyncStep::Push, std::move(dropped.error()), "git log"));
    }
    std::vector<std::string> lines;
    for (std::string_view rest = *dropped; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    constexpr std::size_t kShown = 5;
    std::string message = concat({"the remote branch was rewritten: ", std::to_string(lines.size()),
                                  lines.size() == 1 ? " commit" : " commits",
                                  " it no longer has would be pushed again ("});
    for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) {
      if (i > 0) message += ", ";
      message += lines[i];
    }
    if (lines.size() > kShown) message += ", ...";
    message += "); sync with --accept-rewrite to keep the remote's history";
    return std::unexpected(SyncFailure{.step = SyncStep::Push,
                                       .refusal = std::nullopt,
                                       .git = Nonzero{message},
                                       .message = message});
  }

  /// True when `older` is an ancestor of `newer` (or the same commit).
  [[nodiscard]] std::expected<bool, SyncFailure> ancestor(const std::string& older,
                                                          const std::string& newer) {
    auto out =
        git_.run_output(std::vector<std::string>{"merge-base", "--is-ancestor", older, newer},
                        std::nullopt, kCommandLimit);
    if (!out) return std::unexpected(failed(SyncStep::Fetch, out.error(), "git merge-base"));
    if (out->exit_code == 0 || out->exit_code == 1) return out->exit_code == 0;
    return std::unexpected(
        git_failure(SyncStep::Fetch, Nonzero{std::move(out->stderr_text)}, "git merge-base"));
  }

  /// After a cycle that succeeded, the remote commit it synced with is kept
  /// for the next cycle's rewrite check. A failure to keep it is dropped:
  /// the next cycle then has nothing to compare, as before the first one.
  void remember_synced() {
    // Only the fetch and the push move the upstream: with no push, it is
    // still the tip that the check saw, which the ref may hold already.
    if (synced_is_tip_ && report_.pushed_commits == 0) return;
    // update-ref resolves the upstream itself; a missing one (nothing was
    // pushed to a remote without the branch) fails and leaves the ref alone.
    (void)git_.run({"update-ref", "-m", "qel: synced", synced_ref(), upstream_}, kCommandLimit);
  }

  /// The commits that the synced ref, the upstream and the branch name.
  struct Tips {
    std::string synced;
    std::string upstream;
    std::string local;
  };

  /// The tips, in one command; empty for a ref that is missing.
  [[nodiscard]] std::expected<Tips, SyncFailure> ref_tips() {
    const std::string local = "refs/heads/" + branch_;
    auto out = git_.run(
        {"for-each-ref", "--format=%(objectname) %(refname)", synced_ref(), upstream_, local},
        kCommandLimit);
    if (!out)
      return std::unexpected(failed(SyncStep::Fetch, std::move(out.error()), "git for-each-ref"));
    Tips tips;
    for (std::string_view rest = *out; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      const std::string_view ref = line.substr(space + 1);
      if (ref == synced_ref()) tips.synced = std::string(line.substr(0, space));
      if (ref == upstream_) tips.upstream = std::string(line.substr(0, space));
      if (ref == local) tips.local = std::string(line.substr(0, space));
    }
    return tips;
  }

  /// Brings in what the upstream has and we lack (ours replayed onto it):
  /// the commits we then have that the upstream lacks.
  [[nodiscard]] std::expected<std::uint32_t, SyncFailure> catch_up() {
    // The branch (HEAD's, as the checks made sure) at the upstream's tip:
    // nothing either way, without counting.
    if (!tips_.local.empty() && tips_.local == tips_.upstream && since_.empty()) return 0;
    auto counts =
        git_.run({"rev-list", "--left-right", "--count", "HEAD..." + upstream_}, kCommandLimit);
    if (!counts) {
      return std::unexpected(failed(SyncStep::Rebase, std::move(counts.error()), "git rev-list"));
    }
    const auto divergence = parse_divergence(*counts);
    if (!divergence) return std::unexpected(unreadable(SyncStep::Rebase, *counts));
    const std::uint32_t ahead = divergence->left;
    // After a rewrite the local history may hold what the remote dropped
    // even when the remote is behind: only the merge leaves that out.
    if (divergence->right == 0 && since_.empty()) return ahead;
    phase(SyncPhase::Rebasing);
    // Replaying commits makes new ones; a fast-forward does not.
    if (ahead > 0) ensure_identity();
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto moved = merge_and_move();
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (*moved) break;
      // The user is editing right now: what they wrote is committed too and
      // the merge made again, a few times at most.
      if (attempt == kRounds) {
        return std::unexpected(SyncFailure{
            .step = SyncStep::Rebase,
            .refusal = std::nullopt,
            .git = std::nullopt,
            .message = "files kept changing while the tree was being updated; nothing was "
                       "lost, the next sync tries again"});
      }
      auto scan = status();
      if (!scan) return std::unexpected(std::move(scan.error()));
      if (Done committed = commit(*scan); !committed) return std::unexpected(committed.error());
    }
    report_.pulled_commits += divergence->right;
    if (ahead == 0) return ahead;
    return count(upstream_ + "..HEAD");
  }

  /// What a push to a remote without the branch would carry: every commit,
  /// unless the branch is still unborn and nothing was committed.
  [[nodiscard]] std::expected<std::uint32_t, SyncFailure> ahead_of_nothing(bool was_unborn) {
    if (was_unborn && report_.committed_files == 0) return 0;
    return count("HEAD");
  }

  /// Pushes `ahead` commits: true when they are on the remote, false when the
  /// push lost a race that another round may settle.
  [[nodiscard]] std::expected<bool, SyncFailure> push(std::uint32_t ahead, bool remote_has_branch,
                                                      bool last_round) {
    phase(SyncPhase::Pushing);
    auto pushed = git_.transfer({"push", "origin", "HEAD:refs/heads/" + branch_});
    if (pushed) {
      report_.pushed_commits = ahead;
      report_.created_remote_branch = !remote_has_branch;
      if (stopped_at("pushed")) return std::unexpected(seam_stop("pushed"));
      return true;
    }
    if (!last_round && !git_.stop_requested() && lost_push_race(pushed.error())) return false;
    return std::unexpected(failed(SyncStep::Push, std::move(pushed.error()), "git push"));
  }

  [[nodiscard]] std::expected<std::uint32_t, SyncFailure> count(const std::string& range) {
    auto out = git_.run({"rev-list", "--count", range}, kCommandLimit);
    if (!out)
      return std::unexpected(failed(SyncStep::Push, std::move(out.error()), "git rev-list"));
    const auto n = parse_count(*out);
    if (!n) return std::unexpected(unreadable(SyncStep::Push, *out));
    return *n;
  }

  /// The commits HEAD and the upstream name, in one command. Neither name
  /// can pass for an option ("HEAD", "refs/..."); rev-parse without --verify
  /// would print an --end-of-options back.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, SyncFailure> merge_sides() {
    auto out = git_.run({"rev-parse", "HEAD^{commit}", upstream_ + "^{commit}"}, kCommandLimit);
    if (!out)
      return std::unexpected(failed(SyncStep::Rebase, std::move(out.error()), "git rev-parse"));
    const std::vector<std::string_view> lines = split_lines(*out);
    if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) {
      return std::unexpected(git_failure(SyncStep::Rebase,
                                         Nonzero{concat({"unexpected rev-parse output: ", *out})},
                                         "git rev-parse"));
    }
    return std::pair{std::string(lines[0]), std::string(lines[1])};
  }

  /// True when the working tree or the index holds anything that HEAD does not.
  [[nodiscard]] std::expected<bool, SyncFailure> tree_changed() {
    auto scan = status();
    if (!scan) return std::unexpected(std::move(scan.error()));
    return scan->changed != 0 || scan->untracked != 0;
  }

  /// Merges the upstream into the branch away from the working tree, then
  /// moves the tree and the branch to the result in one step: true when it
  /// moved, false when the user changed a path meanwhile that the move also
  /// changes (then nothing moved, and the edit is where the user left it).
  [[nodiscard]] std::expected<bool, SyncFailure> merge_and_move() {
    auto sides = merge_sides();
    if (!sides) return std::unexpected(std::move(sides.error()));
    const auto& [local, remote] = *sides;
    bool merge_stopped = false;
    const MergeRequest request{
        .local = local,
        .remote = remote,
        .since = since_,
        .policy = options_.conflicts,
        .host = platform::host_name(),
        .now = started_,
        .route = options_.worktree_merge ? MergeRoute::Worktree : MergeRoute::Auto,
        .git_dir = git_dir_,
        .seam = [this, &merge_stopped](std::string_view point) {
          merge_stopped = stopped_at(point);
          return merge_stopped;
        }};
    auto merged = merge_onto(git_, request);
    if (merge_stopped) return std::unexpected(seam_stop("the private merge"));
    if (!merged) return std::unexpected(merge_failure(merged.error()));
    if (git_.stop_requested()) {
      return std::unexpected(failed(SyncStep::Rebase, Cancelled{}, "the merge"));
    }
    if (stopped_at("merged")) return std::unexpected(seam_stop("merged"));
    // The move is short and leaves the tree whole only when it runs to its
    // end: neither the stop request nor the deadline cuts it.
    TreeGit mover(dir_, std::chrono::milliseconds::max(), {}, options_.limits);
    const TreeMove move{.ref = "refs/heads/" + branch_, .from = local, .to = merged->commit};
    bool seam_stopped = false;
    const TreeUpdateSeam seam = [this, &seam_stopped](std::string_view point) {
      seam_stopped = stopped_at(point);
      return seam_stopped;
    };
    auto moved = move_tree(mover, git_dir_, move, options_.seam ? seam : TreeUpdateSeam{});
    if (seam_stopped) return std::unexpected(seam_stop("the tree update"));
    if (!moved) {
      if (moved.error().what == "git read-tree" &&
          std::holds_alternative<Nonzero>(moved.error().error)) {
        auto changed = tree_changed();
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed) return false;
      }
      SyncFailure failure =
          failed(SyncStep::Rebase, std::move(moved.error().error), moved.error().what);
      if (const auto& disk = moved.error().disk) {
        failure.message += concat({"; the folder's disk is full: ", byte_size_text(disk->free),
                                   " free, the update writes ", byte_size_text(disk->needed)});
      }
      return std::unexpected(std::move(failure));
    }
    for (Conflict& conflict : merged->conflicts) report_.conflicts.push_back(std::move(conflict));
    // Reports name paths as text; git's bytes stay with git.
    for (const std::string& path : merged->kept_on_delete) {
      std::string shown = decode_utf8_lossy(path);
      if (std::ranges::find(report_.kept_on_delete, shown) == report_.kept_on_delete.end()) {
        report_.kept_on_delete.push_back(std::move(shown));
      }
    }
    return true;
  }

  [[nodiscard]] static SyncFailure merge_failure(const MergeError& error) {
    if (const auto* stopped = std::get_if<MergeStopped>(&error)) {
      std::string message = "conflicts left as they were (the policy is stop):";
      for (const Conflict& conflict : stopped->conflicts) {
        message += concat({" ", conflict.path, " (", conflict.kind, ")"});
      }
      return SyncFailure{.step = SyncStep::Rebase,
                         .refusal = std::nullopt,
                         .git = std::nullopt,
                         .message = std::move(message)};
    }
    if (const auto* git = std::get_if<MergeGitFailed>(&error)) {
      return run_failure(SyncStep::Rebase, git->error, git->what, "cancelled during rebase");
    }
    return git_failure(SyncStep::Rebase, Nonzero{std::get<MergeUnreadable>(error).what},
                       "git merge-tree");
  }

  std::string branch_;
  std::string upstream_;
  fs::path dir_;
  fs::path git_dir_;
  const SyncOptions& options_;
  // Each command's own limit (the caller's, SyncOptions::limits); the cycle's
  // deadline may cut it shorter. The abort runs even after a stop request or
  // past the deadline, so a cycle returns at most its limit later.
  const std::chrono::milliseconds kCommandLimit = options_.limits.command;
  const std::chrono::milliseconds kAbortLimit = options_.limits.abort;
  TreeGit git_;
  SyncReport report_;
  // The unreadable files left out of this cycle's commit, as NUL-terminated
  // exclude pathspecs.
  std::string unreadable_;
  std::vector<std::string> config_keys_;
  bool identity_checked_ = false;
  bool checking_only_ = false;
  // This run's marker, from the recovery to the end of the run.
  std::optional<RunMark> mark_;
  // After a rewrite of the remote that the caller accepts: the remote commit
  // last synced with, whose history is left out of the replay.
  std::string since_;
  // The synced ref held the upstream's tip when the last round looked.
  bool synced_is_tip_ = false;
  // What the last round's rewrite check read.
  Tips tips_;
  // Names and dates the conflict copies of every round alike.
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

/// True when the cycle got far enough to have run git on the tree, so that its
/// outcome belongs in the sync record.
[[nodiscard]] bool recorded(SyncStep step) noexcept {
  return step == SyncStep::Commit || step == SyncStep::Fetch || step == SyncStep::Rebase ||
         step == SyncStep::Push;
}

}  // namespace

namespace {

/// The checks of the arguments alone, before any git command runs.
[[nodiscard]] Done check_arguments(std::string_view branch, const fs::path& dir,
                                   const SyncOptions& options) {
  if (auto valid = check_branch(branch); !valid) return valid;
  if (auto valid = check_path(dir); !valid) return valid;
  return check_message(options.commit_message);
}

}  // namespace

std::expected<void, SyncFailure> check_sync_branch(std::string_view branch, const fs::path& dir,
                                                   const SyncOptions& options) {
  if (Done valid = check_arguments(branch, dir, options); !valid) return valid;
  const std::optional<fs::path> git_dir = find_git_dir(dir);
  if (!git_dir) return std::unexpected(not_a_working_tree(platform::path_to_utf8(dir)));
  Cycle cycle(branch, dir, *git_dir, options);
  return cycle.check();
}

std::expected<SyncReport, SyncFailure> sync_branch(std::string_view branch, const fs::path& dir,
                                                   const SyncOptions& options) {
  if (Done valid = check_arguments(branch, dir, options); !valid) {
    return std::unexpected(valid.error());
  }

  // Held to the end of the cycle, so that no other sync or pull of this tree
  // takes our rebase for a stale one.
  auto lock = lock_tree(dir, options.lock_wait);
  if (!lock) {
    if (lock.error() == TreeLockError::NoGitDir) {
      return std::unexpected(not_a_working_tree(platform::path_to_utf8(dir)));
    }
    return std::unexpected(SyncFailure{
        .step = SyncStep::Busy,
        .refusal = std::nullopt,
        .git = std::nullopt,
        .message = "another sync or pull of " + platform::path_to_utf8(dir) + " is running"});
  }

  Cycle cycle(branch, dir, lock->git_dir, options);
  auto result = cycle.run();
  if (result) {
    const RecordTarget target = record_target(options.record, dir);
    // Most cycles succeed after a success: a record with nothing to clear is
    // left as it is, without a locked rewrite (and its fsync) every cycle.
    if (!success_changes_nothing(load_chosen_record(options.record, dir), target)) {
      if (auto saved = record_outcome(
              std::nullopt, OutcomeRules{.missing_remote = true, .success_enables = true}, target);
          !saved) {
        // Said, not dropped: the stale failure would hold back the next sync.
        result->record_saved = false;
        result->record_error = saved.error().message();
      }
    }
  } else if (recorded(result.error().step) && result.error().git) {
    // The missing-remote rule reads the commands that speak to the remote.
    const SyncStep step = result.error().step;
    // The cycle's failure says more than the save's; a failure has no report
    // to carry it.
    (void)record_outcome(
        result.error().git,
        OutcomeRules{.missing_remote = step == SyncStep::Fetch || step == SyncStep::Push,
                     .success_enables = false},
        record_target(options.record, dir));
  }
  return result;
}

}  // namespace qel
