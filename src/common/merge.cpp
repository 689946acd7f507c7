#include "common/merge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <regex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/tree_merge.h"
#include "common/worktree_merge.h"
#include "platform/file.h"

namespace qel {
namespace {

using Fail = std::unexpected<MergeError>;

[[nodiscard]] std::string_view object_type(std::string_view mode) {
  if (mode == "040000") return "tree";
  if (mode == "160000") return "commit";
  return "blob";
}

[[nodiscard]] std::string first_line(std::string_view out) {
  return std::string(out.substr(0, out.find('\n')));
}

[[nodiscard]] std::expected<std::string, MergeError> write_commit(TreeGit& git,
                                                                  std::string_view raw) {
  auto oid =
      merge_git(git, {"hash-object", "-t", "commit", "-w", "--stdin"}, raw, "git hash-object");
  if (!oid) return oid;
  return first_line(*oid);
}

/// A commit object's parts that the replay reads and rewrites.
struct RawCommit {
  std::string oid;
  std::string tree;
  std::string parent;  // the first; empty for a root commit
  std::string author;  // "author ..." with its line break
  std::string kept;    // the other headers a new commit keeps ("encoding ...")
  std::string body;    // after the blank line
};

[[nodiscard]] RawCommit parse_commit(std::string oid, std::string_view raw) {
  RawCommit commit;
  commit.oid = std::move(oid);
  const std::size_t split = raw.find("\n\n");
  std::string_view headers = raw.substr(0, split);
  commit.body =
      split == std::string_view::npos ? std::string{} : std::string(raw.substr(split + 2));
  bool dropping = false;
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
    // A continuation line belongs to the header above it.
    if (line.starts_with(' ')) {
      if (!dropping) commit.kept.append(line).append("\n");
      continue;
    }
    dropping = false;
    if (line.starts_with("tree ")) {
      commit.tree = std::string(line.substr(5));
    } else if (line.starts_with("parent ")) {
      if (commit.parent.empty()) commit.parent = std::string(line.substr(7));
    } else if (line.starts_with("author ")) {
      commit.author = std::string(line) + "\n";
    } else if (line.starts_with("committer ") || line.starts_with("gpgsig") ||
               line.starts_with("mergetag ")) {
      // A new committer signs nothing: the old signature would be a lie.
      dropping = true;
    } else {
      commit.kept.append(line).append("\n");
    }
  }
  return commit;
}

/// Every commit of `oids` in one `cat-file --batch`.
[[nodiscard]] std::expected<std::vector<RawCommit>, MergeError> read_commits(
    TreeGit& git, const std::vector<std::string>& oids) {
  std::string input;
  for (const auto& oid : oids) input += oid + "\n";
  auto out = merge_git(git, {"cat-file", "--batch"}, input, "git cat-file");
  if (!out) return Fail(std::move(out.error()));
  std::vector<RawCommit> commits;
  std::string_view rest = *out;
  for (const auto& oid : oids) {
    const std::size_t eol = rest.find('\n');
    const std::string_view head = rest.substr(0, eol);
    const std::size_t space = head.rfind(' ');
    std::size_t size = 0;
    if (eol == std::string_view::npos || space == std::string_view::npos ||
        std::from_chars(head.data() + space + 1, head.data() + head.size(), size).ec !=
            std::errc{} ||
        rest.size() < eol + 1 + size) {
      return Fail(MergeUnreadable{"unexpected cat-file output for " + oid});
    }
    commits.push_back(parse_commit(oid, rest.substr(eol + 1, size)));
    rest = rest.substr(std::min(rest.size(), eol + 1 + size + 1));
  }
  return commits;
}

/// What the name of a copy is made of.
struct CopyNaming {
  std::string_view host;
  std::chrono::system_clock::time_point now;
};

/// Edits of a tree, gathered by directory so that each directory on an
/// edited path is listed and rewritten once.
struct DirEdits {
  std::map<std::string, Entry> here;  // name -> entry; an empty mode removes
  std::map<std::string, DirEdits> below;
  std::vector<std::pair<std::string, std::size_t>> copies;  // name beside which, request index
};

/// Edits of the tree merge-tree wrote, and the copies' final paths.
class TreeEditor {
 public:
  TreeEditor(TreeGit& git, CopyNaming naming) : git_(git), naming_(naming) {}

  /// Sets `path` to `entry`; an entry with an empty mode removes it.
  void set(std::string_view path, Entry entry) {
    auto [dir, name] = locate(path);
    dir->here[std::string(name)] = std::move(entry);
  }

  /// A copy of `entry` beside `path`, under the first free conflict name;
  /// its index in the result of apply().
  std::size_t copy_beside(std::string_view path, Entry entry) {
    auto [dir, name] = locate(path);
    dir->copies.emplace_back(std::string(name), copy_entries_.size());
    copy_entries_.push_back(std::move(entry));
    return copy_entries_.size() - 1;
  }

  [[nodiscard]] bool empty() const {
    return root_.here.empty() && root_.below.empty() && root_.copies.empty();
  }

  /// The edited tree; copy_paths() then holds each copy's path.
  [[nodiscard]] std::expected<std::string, MergeError> apply(const std::string& tree) {
    copy_paths_.assign(copy_entries_.size(), std::string{});
    auto edited = apply_dir(root_, tree, "");
    if (!edited) return edited;
    if (!edited->empty()) return edited;
    auto empty_tree = merge_git(git_, {"mktree", "-z"}, std::string_view{}, "git mktree");
    if (!empty_tree) return empty_tree;
    return first_line(*empty_tree);
  }

  [[nodiscard]] const std::vector<std::string>& copy_paths() const { return copy_paths_; }

 private:
  [[nodiscard]] std::pair<DirEdits*, std::string_view> locate(std::string_view path) {
    DirEdits* dir = &root_;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/')) {
      dir = &dir->below[std::string(path.substr(0, slash))];
      path = path.substr(slash + 1);
    }
    return {dir, path};
  }

  /// The rewritten directory's tree id; empty when nothing is left in it.
  [[nodiscard]] std::expected<std::string, MergeError> apply_dir(const DirEdits& edits,
                                                                 const std::string& tree,
                                                                 const std::string& prefix) {
    std::map<std::string, Entry> entries;
    if (!tree.empty()) {
      auto listed =
          merge_git(git_, {"ls-tree", "-z", "--full-tree", tree}, std::nullopt, "git ls-tree");
      if (!listed) return Fail(std::move(listed.error()));
      for (const std::string_view line : nul_fields(*listed)) {
        const std::size_t tab = line.find('\t');
        const std::size_t space = line.find(' ');
        const std::size_t space2 = line.find(' ', space + 1);
        if (tab == std::string_view::npos || space2 == std::string_view::npos || space2 > tab) {
          return Fail(MergeUnreadable{"unexpected ls-tree output"});
        }
        entries[std::string(line.substr(tab + 1))] =
            Entry{.mode = std::string(line.substr(0, space)),
                  .oid = std::string(line.substr(space2 + 1, tab - space2 - 1))};
      }
    }
    for (const auto& [name, entry] : edits.here) {
      if (!entry.mode.empty()) {
        entries[name] = entry;
      } else {
        entries.erase(name);
      }
    }
    for (const auto& [name, sub] : edits.below) {
      std::string sub_tree;
      if (const auto found = entries.find(name); found != entries.end()) {
        // A file where a directory must be: settling it would drop the file.
        if (found->second.mode != "040000") {
          std::string what = "cannot settle below ";
          what.append(prefix).append(name).append(", a file");
          return Fail(MergeUnreadable{std::move(what)});
        }
        sub_tree = found->second.oid;
      }
      auto edited = apply_dir(sub, sub_tree, prefix + name + "/");
      if (!edited) return edited;
      if (edited->empty()) {
        entries.erase(name);
      } else {
        entries[name] = Entry{.mode = "040000", .oid = std::move(*edited)};
      }
    }
    for (const auto& [name, index] : edits.copies) {
      std::string chosen;
      for (std::uint32_t attempt = 1; chosen.empty() || entries.contains(chosen); ++attempt) {
        chosen = conflict_copy_name(name, naming_.host, naming_.now, attempt);
      }
      entries[chosen] = copy_entries_[index];
      copy_paths_[index] = prefix + chosen;
    }
    if (entries.empty()) return std::string{};
    std::string input;
    for (const auto& [name, entry] : entries) {
      input.append(entry.mode)
          .append(" ")
          .append(object_type(entry.mode))
          .append(" ")
          .append(entry.oid)
          .append("\t")
          .append(name)
          .push_back('\0');
    }
    auto made = merge_git(git_, {"mktree", "-z"}, input, "git mktree");
    if (!made) return made;
    return first_line(*made);
  }

  TreeGit& git_;
  CopyNaming naming_;
  DirEdits root_;
  std::vector<Entry> copy_entries_;
  std::vector<std::string> copy_paths_;
};

/// Reads `merge-tree --write-tree -z --messages`: the tree, the conflicted
/// entries ("<mode> <oid> <stage>\t<path>"), an empty field, then groups of
/// "<count>", count paths, "<type>", "<message>".
[[nodiscard]] std::optional<TreeMerge> parse_merge_tree(std::string_view out) {
  const auto fields = nul_fields(out);
  if (fields.empty() || fields[0].empty()) return std::nullopt;
  TreeMerge merge;
  merge.tree = std::string(fields[0]);
  std::size_t i = 1;
  for (; i < fields.size() && !fields[i].empty(); ++i) {
    if (!add_stage_line(merge.conflicted, fields[i])) return std::nullopt;
  }
  ++i;
  while (i < fields.size()) {
    std::size_t count = 0;
    const std::string_view n = fields[i];
    if (std::from_chars(n.data(), n.data() + n.size(), count).ec != std::errc{} ||
        i + count + 2 >= fields.size()) {
      return std::nullopt;
    }
    Message message;
    for (std::size_t k = 0; k < count; ++k) message.paths.emplace_back(fields[i + 1 + k]);
    message.type = std::string(fields[i + 1 + count]);
    message.text = std::string(fields[i + 2 + count]);
    merge.messages.push_back(std::move(message));
    i += count + 3;
  }
  return merge;
}

/// The short kind of a conflict type: "CONFLICT (binary)" -> "binary"; the
/// add/add case shows only in the message text.
[[nodiscard]] std::string kind_of(const Message& message) {
  std::string_view type = message.type;
  if (type.starts_with("CONFLICT (")) type = type.substr(10);
  if (type.ends_with(')')) type.remove_suffix(1);
  if (type == "contents" && message.text.find("(add/add)") != std::string::npos) return "add/add";
  return std::string(type);
}

/// What the messages say about each conflicted path.
struct PathFacts {
  std::string kind = "contents";
  std::string moved_from;         // file/directory: git moved the file away from here
  std::string renamed_as_remote;  // rename/rename: the remote's name for the file
};

[[nodiscard]] std::map<std::string, PathFacts> facts_of(const TreeMerge& merge) {
  std::map<std::string, PathFacts> facts;
  std::map<std::string, bool> specific;  // a kind better than "contents" is known
  for (const Message& message : merge.messages) {
    if (!message.type.starts_with("CONFLICT")) continue;
    const std::string kind = kind_of(message);
    for (const std::string& path : message.paths) {
      PathFacts& fact = facts[path];
      if (!specific[path] || kind == "binary") {
        fact.kind = kind;
        specific[path] = kind != "contents";
      }
    }
    if (kind == "file/directory" && message.paths.size() == 2) {
      facts[message.paths[0]].moved_from = message.paths[1];
    }
    if (kind == "rename/rename" && message.paths.size() == 3) {
      facts[message.paths[2]].renamed_as_remote = message.paths[1];
    }
  }
  return facts;
}

/// The state of one replay: the paths settled so far, each with its copy.
class Replay {
 public:
  Replay(TreeGit& git, const MergeRequest& request) : git_(git), request_(request) {}

  [[nodiscard]] std::expected<MergeResult, MergeError> run() {
    auto ident = merge_git(git_, {"var", "GIT_COMMITTER_IDENT"}, std::nullopt, "git var");
    if (!ident) return Fail(std::move(ident.error()));
    ident_ = first_line(*ident);
    std::vector<std::string> list{"rev-list", "--reverse", "--topo-order", "--no-merges",
                                  request_.remote + ".." + request_.local};
    if (!request_.since.empty()) list.push_back("^" + request_.since);
    auto listed = merge_git(git_, list, std::nullopt, "git rev-list");
    if (!listed) return Fail(std::move(listed.error()));
    std::vector<std::string> oids;
    for (std::size_t start = 0; start < listed->size();) {
      const std::size_t end = std::min(listed->find('\n', start), listed->size());
      if (end > start) oids.push_back(listed->substr(start, end - start));
      start = end + 1;
    }
    auto tree =
        merge_git(git_, {"rev-parse", "--verify", "--end-of-options", request_.remote + "^{tree}"},
                  std::nullopt, "git rev-parse");
    if (!tree) return Fail(std::move(tree.error()));
    onto_ = request_.remote;
    onto_tree_ = first_line(*tree);
    if (!oids.empty()) {
      auto commits = read_commits(git_, oids);
      if (!commits) return Fail(std::move(commits.error()));
      for (const RawCommit& commit : *commits) {
        if (auto replayed = replay(commit); !replayed) return Fail(std::move(replayed.error()));
      }
    }
    if (request_.policy == ConflictPolicy::Stop && !result_.conflicts.empty()) {
      for (Conflict& conflict : result_.conflicts) conflict.copy.reset();
      return Fail(MergeStopped{std::move(result_.conflicts)});
    }
    result_.commit = onto_;
    return std::move(result_);
  }

 private:
  /// Makes `commit` anew on top of onto_.
  [[nodiscard]] std::expected<void, MergeError> replay(const RawCommit& commit) {
    // A commit already on top of where the replay stands is kept as it is.
    if (commit.parent == onto_) {
      onto_ = commit.oid;
      onto_tree_ = commit.tree;
      return {};
    }
    // merge-tree before git 2.40 takes no merge base: a commit of the onto
    // tree whose parent is the replayed commit's parent makes that parent the
    // base, so that the merge is the cherry-pick a rebase does.
    std::string base_side = "tree " + onto_tree_ + "\n";
    if (!commit.parent.empty()) base_side += "parent " + commit.parent + "\n";
    base_side += "author " + ident_ + "\ncommitter " + ident_ + "\n\nqel replay\n";
    auto ours = write_commit(git_, base_side);
    if (!ours) return Fail(std::move(ours.error()));

    auto parsed = three_way(*ours, commit.oid, commit.parent.empty());
    if (!parsed) return Fail(std::move(parsed.error()));

    std::string tree = parsed->tree;
    if (!parsed->conflicted.empty()) {
      auto settled = settle(*parsed);
      if (!settled) return Fail(std::move(settled.error()));
      tree = std::move(*settled);
    }
    std::string raw = "tree " + tree + "\nparent " + onto_ + "\n" + commit.author + "committer " +
                      ident_ + "\n" + commit.kept + "\n" + commit.body;
    auto made = write_commit(git_, raw);
    if (!made) return Fail(std::move(made.error()));
    onto_ = std::move(*made);
    onto_tree_ = std::move(tree);
    ++result_.replayed;
    return {};
  }

  /// The merge of `theirs` into `ours` with their parent as the base.
  [[nodiscard]] std::expected<TreeMerge, MergeError> three_way(const std::string& ours,
                                                               const std::string& theirs,
                                                               bool unrelated) {
    if (request_.route == MergeRoute::Auto && !worktree_) {
      std::vector<std::string> args{"merge-tree", "--write-tree", "-z", "--messages"};
      if (unrelated) args.emplace_back("--allow-unrelated-histories");
      args.push_back(ours);
      args.push_back(theirs);
      auto merged = git_.run_output(args, std::nullopt, git_.limits().command);
      if (!merged) {
        return Fail(MergeGitFailed{.error = std::move(merged.error()), .what = "git merge-tree"});
      }
      // 129, the usage error: a git before 2.38, which does not know
      // --write-tree. Its own merge in a private worktree does the same.
      if (merged->exit_code != 129) {
        if (merged->exit_code != 0 && merged->exit_code != 1) {
          return Fail(MergeGitFailed{.error = Nonzero{std::move(merged->stderr_text)},
                                     .what = "git merge-tree"});
        }
        auto parsed = parse_merge_tree(merged->stdout_bytes);
        if (!parsed) return Fail(MergeUnreadable{"unexpected merge-tree output"});
        return std::move(*parsed);
      }
    }
    WorktreeMerge* worktree = worktree_ ? &*worktree_ : nullptr;
    if (worktree == nullptr) {
      auto opened = open_worktree();
      if (!opened) return Fail(std::move(opened.error()));
      worktree = *opened;
    }
    return worktree->merge(ours, theirs, unrelated);
  }

  /// The private worktree, added once the replay needs it.
  [[nodiscard]] std::expected<WorktreeMerge*, MergeError> open_worktree() {
    std::filesystem::path git_dir = request_.git_dir;
    if (git_dir.empty()) {
      auto found =
          merge_git(git_, {"rev-parse", "--absolute-git-dir"}, std::nullopt, "git rev-parse");
      if (!found) return Fail(std::move(found.error()));
      git_dir = platform::path_from_utf8(first_line(*found));
    }
    WorktreeMerge& worktree = worktree_.emplace(git_, git_dir);
    if (auto opened = worktree.open(onto_); !opened) return Fail(std::move(opened.error()));
    if (request_.seam && request_.seam("worktree-added")) {
      worktree.leave();
      return Fail(MergeGitFailed{.error = Cancelled{}, .what = "the private merge"});
    }
    return &worktree;
  }

  void note(const std::string& path, const std::string& kind,
            std::optional<std::string> copy = std::nullopt) {
    const auto known = reported_.find(path);
    if (known != reported_.end()) {
      if (copy) result_.conflicts[known->second].copy = std::move(copy);
      return;
    }
    reported_[path] = result_.conflicts.size();
    result_.conflicts.push_back(Conflict{.path = path, .kind = kind, .copy = std::move(copy)});
  }

  void keep_on_delete(const std::string& path) {
    if (std::ranges::find(result_.kept_on_delete, path) == result_.kept_on_delete.end()) {
      result_.kept_on_delete.push_back(path);
    }
  }

  /// The tree with every conflicted path settled by the policy.
  [[nodiscard]] std::expected<std::string, MergeError> settle(const TreeMerge& merge) {
    const auto facts = facts_of(merge);
    TreeEditor editor(git_, CopyNaming{.host = request_.host, .now = request_.now});
    // The copies this commit asks for: the editor's index, the path, the kind.
    std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> asked;
    const bool theirs = request_.policy == ConflictPolicy::Theirs;
    for (const auto& [path, stages] : merge.conflicted) {
      const auto found = facts.find(path);
      const PathFacts fact = found == facts.end() ? PathFacts{} : found->second;
      const Entry& remote = stages.at[2];
      const Entry& local = stages.at[3];
      if (!remote.mode.empty() && !local.mode.empty()) {
        if (remote == local || theirs) {
          editor.set(path, theirs ? local : remote);
          if (remote != local) note(path, fact.kind);
          continue;
        }
        editor.set(path, remote);
        if (const auto copied = copies_.find(path); copied != copies_.end()) {
          // Settled by an earlier commit of this replay: its copy takes this
          // commit's version, so that one copy holds the local side.
          editor.set(copied->second, local);
          continue;
        }
        asked.emplace_back(editor.copy_beside(path, local), std::pair{path, fact.kind});
        continue;
      }
      if (!local.mode.empty()) {
        if (!fact.moved_from.empty()) {
          // A directory of the remote stands where the local file was: the
          // file goes beside that directory under a conflict name, not
          // under the name git made up.
          editor.set(path, Entry{});
          asked.emplace_back(editor.copy_beside(fact.moved_from, local),
                             std::pair{fact.moved_from, fact.kind});
          continue;
        }
        if (fact.kind == "modify/delete") {
          keep_on_delete(path);
          editor.set(path, local);
          continue;
        }
        if (!fact.renamed_as_remote.empty()) {
          const auto& other = merge.conflicted.find(fact.renamed_as_remote);
          // Both sides renamed the same content: the remote's name is enough.
          if (other != merge.conflicted.end() && other->second.at[2] == local) {
            editor.set(path, Entry{});
            note(fact.renamed_as_remote, fact.kind);
            continue;
          }
          editor.set(path, local);
          note(fact.renamed_as_remote, fact.kind, path);
          continue;
        }
        // Only the local side has this path (a file added into a folder the
        // remote renamed, a rename the remote deleted): it stays where git put it.
        editor.set(path, local);
        note(path, fact.kind);
        continue;
      }
      if (!remote.mode.empty()) {
        if (fact.kind == "modify/delete") keep_on_delete(path);
        editor.set(path, remote);
        continue;
      }
      editor.set(path, Entry{});
    }
    auto tree = editor.apply(merge.tree);
    if (!tree) return tree;
    for (const auto& [index, what] : asked) {
      const std::string& copy = editor.copy_paths()[index];
      copies_[what.first] = copy;
      note(what.first, what.second, copy);
    }
    return tree;
  }

  TreeGit& git_;
  const MergeRequest& request_;
  std::string ident_;
  std::string onto_;
  std::string onto_tree_;
  MergeResult result_;
  std::map<std::string, std::size_t> reported_;  // path -> index in result_.conflicts
  std::map<std::string, std::string> copies_;    // path -> its copy, in the tree onto_ names
  // Once a merge needs it, the private worktree, until the replay ends.
  std::optional<WorktreeMerge> worktree_;
};

/// The host as it may stand in a file name on every platform.
[[nodiscard]] std::string file_name_text(std::string_view host) {
  std::string out;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F ||
        std::string_view(R"(/\:*?"<>|)").find(c) != std::string_view::npos) {
      continue;
    }
    out += c;
  }
  return out.empty() ? std::string("unknown") : out;
}

}  // namespace

bool is_conflict_copy_name(std::string_view name) {
  // "<stem> (conflict <host> <YYYY-MM-DD HHMMSS>)", " <n>", "<ext>".
  static const std::regex kCopy(
      R"(^.+ \(conflict .* [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\)( [0-9]+)?(\.[^.]*)?$)");
  return std::regex_match(name.begin(), name.end(), kCopy);
}

std::string conflict_copy_name(std::string_view path, std::string_view host,
                               std::chrono::system_clock::time_point now, std::uint32_t attempt) {
  const std::size_t slash = path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  const std::string_view name = path.substr(dir.size());
  std::size_t dot = name.rfind('.');
  // ".bashrc" is all stem, and so is "notes.": no extension to keep.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) dot = name.size();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - day)};
  std::array<char, 32> stamp{};
  (void)std::snprintf(stamp.data(), stamp.size(), "%04d-%02u-%02u %02ld%02ld%02ld",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                      static_cast<long>(time.minutes().count()),
                      static_cast<long>(time.seconds().count()));
  std::string out(dir);
  out.append(name.substr(0, dot))
      .append(" (conflict ")
      .append(file_name_text(host))
      .append(" ")
      .append(stamp.data())
      .append(")");
  if (attempt > 1) out.append(" ").append(std::to_string(attempt));
  out.append(name.substr(dot));
  return out;
}

std::expected<MergeResult, MergeError> merge_onto(TreeGit& git, const MergeRequest& request) {
  Replay replay(git, request);
  return replay.run();
}

std::expected<std::string, MergeError> merge_git(TreeGit& git, const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input,
                                                 std::string_view what) {
  auto out = git.run_output(args, input, git.limits().command);
  if (!out) return Fail(MergeGitFailed{.error = std::move(out.error()), .what = std::string(what)});
  if (out->exit_code != 0) {
    return Fail(
        MergeGitFailed{.error = Nonzero{std::move(out->stderr_text)}, .what = std::string(what)});
  }
  return std::move(out->stdout_bytes);
}

std::string debug_form(const MergeError& error) {
  if (const auto* stopped = std::get_if<MergeStopped>(&error)) {
    std::string line = "conflicts left to the user:";
    for (const Conflict& conflict : stopped->conflicts) {
      line += " " + conflict.path + " (" + conflict.kind + ")";
    }
    return line;
  }
  if (const auto* failed = std::get_if<MergeGitFailed>(&error)) {
    const auto git = git_error(failed->error);
    return failed->what + ": " + (git ? debug_form(*git) : std::string("Cancelled"));
  }
  return std::get<MergeUnreadable>(error).what;
}

}  // namespace qel
