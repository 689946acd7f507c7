#include "common/killed_run.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/merge.h"
#include "common/outcome.h"
#include "common/recovery.h"
#include "common/sync_record.h"
#include "platform/file.h"
#include "platform/utf8.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Fail = std::unexpected<TreeUpdateFailed>;

constexpr std::chrono::milliseconds kLookLimit = 30s;
constexpr std::string_view kZeroOid = "0000000000000000000000000000000000000000";

[[nodiscard]] std::string first_line(std::string_view out) {
  return std::string(out.substr(0, out.find('\n')));
}

/// The answer of a command whose exit status is the answer: its first line
/// on exit 0, none otherwise.
[[nodiscard]] std::optional<std::string> answer(TreeGit& git, std::vector<std::string> args) {
  auto out = git.run_output(args, std::nullopt, kLookLimit);
  if (!out || out->exit_code != 0) return std::nullopt;
  return first_line(out->stdout_bytes);
}

[[nodiscard]] std::optional<std::string> commit_at(TreeGit& git, std::string_view rev) {
  return answer(
      git, {"rev-parse", "--verify", "-q", "--end-of-options", std::string(rev) + "^{commit}"});
}

[[nodiscard]] bool on_a_branch(TreeGit& git) {
  return answer(git, {"symbolic-ref", "-q", "HEAD"}).has_value();
}

/// True when `text` holds the lines a conflicted merge writes around both
/// versions.
[[nodiscard]] bool holds_conflict_markers(std::string_view text) {
  const auto has_line = [text](std::string_view start) {
    for (std::size_t at = text.find(start); at != std::string_view::npos;
         at = text.find(start, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return true;
    }
    return false;
  };
  return has_line("<<<<<<< ") && has_line(">>>>>>> ");
}

/// The paths git left conflicted in the stopped rebase whose files hold what
/// git wrote there (one side's version, or both within its markers), not an
/// edit of the user's since.
[[nodiscard]] std::vector<std::string> conflicted_by_git(TreeGit& git, const fs::path& dir) {
  std::vector<std::string> paths;
  auto out =
      git.run_output(std::vector<std::string>{"ls-files", "-u", "-z"}, std::nullopt, kLookLimit);
  if (!out || out->exit_code != 0) return paths;
  // "<mode> <blob> <stage>\t<path>" per stage, the stages of a path together.
  std::vector<std::pair<std::string, std::vector<std::string>>> stages;
  const std::string_view listed = out->stdout_bytes;
  for (std::size_t start = 0; start < listed.size();) {
    const std::size_t end = std::min(listed.find('\0', start), listed.size());
    const std::string_view entry = listed.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = entry.find('\t');
    const std::size_t space = entry.find(' ');
    if (tab == std::string_view::npos || space == std::string_view::npos) continue;
    const std::string_view blob = entry.substr(space + 1, entry.find(' ', space + 1) - space - 1);
    std::string path(entry.substr(tab + 1));
    if (stages.empty() || stages.back().first != path)
      stages.emplace_back(std::move(path), std::vector<std::string>{});
    stages.back().second.emplace_back(blob);
  }
  for (auto& [path, blobs] : stages) {
    const auto text = platform::read_file(dir / platform::path_from_utf8(path));
    if (!text) continue;
    const auto blob = answer(git, {"hash-object", "--", path});
    if (holds_conflict_markers(*text) || (blob && std::ranges::find(blobs, *blob) != blobs.end())) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

struct Saved {
  std::string commit;
  std::vector<std::string> conflicted;  // files of git's conflicts: saved, not put back
};

/// Saves what the tree holds beyond HEAD as a commit on HEAD, under
/// kSavedChangesRef, which a kill does not take away.
[[nodiscard]] std::expected<Saved, TreeUpdateFailed> save_changes(TreeGit& git,
                                                                  const fs::path& dir) {
  std::vector<std::string> conflicted = conflicted_by_git(git, dir);
  // The abort throws the index away, so it may take the whole tree first; a
  // file git cannot read is left out instead of failing the save.
  (void)git.run_output(std::vector<std::string>{"add", "-A", "--ignore-errors"}, std::nullopt,
                       kLookLimit);
  auto tree = tree_update_git(git, {"write-tree"}, "git write-tree");
  if (!tree) return Fail(std::move(tree.error()));
  auto head = tree_update_git(git, {"rev-parse", "--verify", "HEAD^{commit}"}, "git rev-parse");
  if (!head) return Fail(std::move(head.error()));
  // A commit no branch names: the engine's own name does, whatever the
  // user has configured.
  auto saved = tree_update_git(
      git,
      {"-c", "user.name=qel", "-c", "user.email=qel@localhost", "commit-tree", first_line(*tree),
       "-p", first_line(*head), "-m", "qel: what the tree held before a recovery"},
      "git commit-tree");
  if (!saved) return Fail(std::move(saved.error()));
  std::string commit = first_line(*saved);
  auto stored = tree_update_git(
      git,
      {"update-ref", "-m", "qel: saved before a recovery", std::string(kSavedChangesRef), commit},
      "git update-ref");
  if (!stored) return Fail(std::move(stored.error()));
  return Saved{.commit = std::move(commit), .conflicted = std::move(conflicted)};
}

/// One path that the saved commit changed against its parent.
struct SavedChange {
  std::string new_mode;
  std::string old_oid;  // kZeroOid: added
  std::string new_oid;  // kZeroOid: deleted
  std::string path;     // git's bytes
};

[[nodiscard]] std::vector<SavedChange> parse_raw_diff(std::string_view out) {
  std::vector<SavedChange> changes;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = std::min(out.find('\0', start), out.size());
    fields.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // ":old_mode new_mode old_oid new_oid status"
    std::vector<std::string_view> words;
    std::string_view header = fields[i];
    if (header.starts_with(':')) header.remove_prefix(1);
    for (std::size_t start = 0; start <= header.size();) {
      const std::size_t end = std::min(header.find(' ', start), header.size());
      words.push_back(header.substr(start, end - start));
      start = end + 1;
    }
    if (words.size() < 5) break;
    changes.push_back(SavedChange{.new_mode = std::string(words[1]),
                                  .old_oid = std::string(words[2]),
                                  .new_oid = std::string(words[3]),
                                  .path = std::string(fields[i + 1])});
  }
  return changes;
}

/// Puts the changes of `saved` (against its parent) back into the tree,
/// which HEAD now holds.
class PutBack {
 public:
  PutBack(TreeGit& git, const fs::path& dir, const CopyNaming& naming,
          const std::vector<std::string>& conflicted)
      : git_(git), dir_(dir), naming_(naming), conflicted_(conflicted) {}

  [[nodiscard]] std::expected<std::vector<Conflict>, TreeUpdateFailed> run(
      const std::string& saved) {
    auto head = tree_update_git(git_, {"rev-parse", "--verify", "HEAD^{commit}"}, "git rev-parse");
    if (!head) return Fail(std::move(head.error()));
    head_ = first_line(*head);
    saved_ = saved;
    auto diff = tree_update_git(git_, {"diff-tree", "-r", "-z", "--no-renames", saved + "^", saved},
                                "git diff-tree");
    if (!diff) return Fail(std::move(diff.error()));
    for (const SavedChange& change : parse_raw_diff(*diff)) {
      // What the engine's own rebase wrote into a conflicted file goes back
      // to no folder; the file as it was stays in the saved commit.
      if (std::ranges::find(conflicted_, change.path) != conflicted_.end()) continue;
      if (auto put = put_back(change); !put) return Fail(std::move(put.error()));
    }
    return std::move(kept_);
  }

 private:
  /// The blob HEAD has at `path`; empty when it has none.
  [[nodiscard]] std::string head_blob(const std::string& path) {
    return answer(git_, {"rev-parse", "--verify", "-q", head_ + ":" + path}).value_or("");
  }

  /// The blob the file at `path` would be; empty when there is no file, and
  /// "?" for what git cannot hash (a folder, an unreadable file).
  [[nodiscard]] std::string tree_blob(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(dir_ / platform::path_from_utf8(path), error);
    if (!fs::exists(status)) return {};
    if (fs::is_directory(status)) return "?";
    return answer(git_, {"hash-object", "--", path}).value_or("?");
  }

  [[nodiscard]] std::expected<void, TreeUpdateFailed> put_back(const SavedChange& change) {
    const bool deleted = change.new_oid == kZeroOid;
    const std::string in_tree = tree_blob(change.path);
    const std::string at_head = head_blob(change.path);
    if (in_tree == (deleted ? std::string() : change.new_oid)) return {};
    const std::string base = change.old_oid == kZeroOid ? std::string() : change.old_oid;
    // The tree holds the branch's version, which is the one the change was
    // made on: the change goes back as it was.
    if (in_tree == at_head && at_head == base) {
      if (deleted) {
        std::error_code error;
        fs::remove(dir_ / platform::path_from_utf8(change.path), error);
        return {};
      }
      auto restored =
          git_.run_output(std::vector<std::string>{"restore", "--source=" + saved_, "--worktree",
                                                   "--", ":(literal)" + change.path},
                          std::nullopt, kLookLimit);
      if (restored && restored->exit_code == 0) return {};
    }
    // A deletion that cannot go back loses nothing: the file stays.
    if (deleted) return {};
    return keep_beside(change);
  }

  /// Writes the saved version beside its path, as a conflict copy.
  [[nodiscard]] std::expected<void, TreeUpdateFailed> keep_beside(const SavedChange& change) {
    auto bytes = tree_update_git(git_, {"cat-file", "blob", change.new_oid}, "git cat-file");
    if (!bytes) return Fail(std::move(bytes.error()));
    for (std::uint32_t attempt = 1;; ++attempt) {
      const std::string name = conflict_copy_name(change.path, naming_.host, naming_.now, attempt);
      const fs::path copy = dir_ / platform::path_from_utf8(name);
      std::error_code error;
      if (fs::exists(fs::symlink_status(copy, error))) {
        // A recovery killed after it wrote this copy: not a second one.
        if (tree_blob(name) == change.new_oid) return record(change, name);
        continue;
      }
      if (!head_blob(name).empty()) continue;
      fs::create_directories(copy.parent_path(), error);
      if (auto written = platform::replace_file(copy, *bytes, platform::Replacement::Fresh);
          !written) {
        return Fail(TreeUpdateFailed{.error = Io{written.error()}, .what = "writing " + name});
      }
      using fs::perms;
      perms mode = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
      if (change.new_mode == "100755") {
        mode |= perms::owner_exec | perms::group_exec | perms::others_exec;
      }
      fs::permissions(copy, mode, error);
      return record(change, name);
    }
  }

  [[nodiscard]] std::expected<void, TreeUpdateFailed> record(const SavedChange& change,
                                                             const std::string& name) {
    kept_.push_back(Conflict{.path = decode_utf8_lossy(change.path),
                             .kind = "uncommitted edit",
                             .copy = decode_utf8_lossy(name)});
    return {};
  }

  TreeGit& git_;
  const fs::path& dir_;
  const CopyNaming& naming_;
  const std::vector<std::string>& conflicted_;
  std::string head_;
  std::string saved_;
  std::vector<Conflict> kept_;
};

}  // namespace

std::expected<RecoveredRun, TreeUpdateFailed> recover_killed_run(
    TreeGit& git, const fs::path& dir, std::string_view branch, const CopyNaming& naming,
    std::chrono::milliseconds abort_limit) {
  RecoveredRun result;
  const bool rebasing = rebase_marker_present(dir);
  const bool detached = !on_a_branch(git);
  std::optional<std::string> saved;
  std::vector<std::string> conflicted;
  if (rebasing || detached) {
    // Saved afresh even when a killed recovery saved before: the tree may
    // hold edits made since.
    auto made = save_changes(git, dir);
    if (!made) return Fail(std::move(made.error()));
    saved = std::move(made->commit);
    conflicted = std::move(made->conflicted);
  } else {
    saved = commit_at(git, kSavedChangesRef);
    if (!saved) return result;
  }
  if (rebasing) {
    result.undone = true;
    if (std::optional<GitError> error = abort_rebase(git, dir, abort_limit)) {
      RunError run_error = std::visit([](auto e) -> RunError { return e; }, std::move(*error));
      return Fail(TreeUpdateFailed{.error = std::move(run_error), .what = "git rebase --abort"});
    }
  }
  if (!on_a_branch(git)) {
    result.undone = true;
    const std::string ref = "refs/heads/" + std::string(branch);
    if (!commit_at(git, ref)) {
      return Fail(TreeUpdateFailed{.error = Nonzero{"the branch " + std::string(branch) +
                                                    " is gone; the tree's changes are kept in " +
                                                    std::string(kSavedChangesRef)},
                                   .what = "git symbolic-ref"});
    }
    auto attached = tree_update_git(git, {"symbolic-ref", "-m", "qel: recovery", "HEAD", ref},
                                    "git symbolic-ref");
    if (!attached) return Fail(std::move(attached.error()));
    auto reset = tree_update_git(git, {"reset", "--hard", "-q"}, "git reset");
    if (!reset) return Fail(std::move(reset.error()));
  }
  PutBack put_back(git, dir, naming, conflicted);
  auto kept = put_back.run(*saved);
  if (!kept) return Fail(std::move(kept.error()));
  result.kept = std::move(*kept);
  auto last = tree_update_git(git,
                              {"update-ref", "-m", "qel: put back after a recovery",
                               std::string(kRecoveredChangesRef), *saved},
                              "git update-ref");
  if (!last) return Fail(std::move(last.error()));
  auto done =
      tree_update_git(git, {"update-ref", "-d", std::string(kSavedChangesRef)}, "git update-ref");
  if (!done) return Fail(std::move(done.error()));
  return result;
}

void count_recovered_abort() {
  (void)update_sync_record([](SyncSettings& settings) {
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
  });
}

}  // namespace qel
