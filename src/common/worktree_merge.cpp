#include "common/worktree_merge.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<MergeError>;

/// The registration that the worktree's ".git" file names, when it is one of
/// a linked worktree ("<git dir>/worktrees/<id>").
[[nodiscard]] std::optional<fs::path> registration_of(const fs::path& worktree) {
  std::ifstream in(worktree / ".git", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  fs::path admin = platform::path_from_utf8(text.substr(kPrefix.size()));
  if (admin.parent_path().filename() != "worktrees") return std::nullopt;
  return admin;
}

/// git's merge prints its messages as lines; these are the ones whose paths
/// the conflict rules need, in merge-tree's terms. `$` stands for the
/// replayed commit's label, which is its id.
struct MessageForm {
  std::string_view pattern;
  std::string_view type;
  std::vector<int> paths;  // the groups that hold paths, in merge-tree's order
};

const MessageForm kForms[] = {
    {R"(CONFLICT \(content\): Merge conflict in (.+))", "CONFLICT (contents)", {1}},
    {R"(CONFLICT \(add/add\): Merge conflict in (.+))", "CONFLICT (contents)", {1}},
    {R"((?:warning: )?Cannot merge binary files: (.+) \(HEAD vs\. \$\))", "CONFLICT (binary)", {1}},
    {R"(CONFLICT \(file/directory\): directory in the way of (.+) from (?:HEAD|\$); moving it )"
     R"(to (.+) instead\.)",
     "CONFLICT (file/directory)",
     {2, 1}},
    {R"(CONFLICT \(rename/rename\): (.+) renamed to (.+) in HEAD and to (.+) in \$\.)",
     "CONFLICT (rename/rename)",
     {1, 2, 3}},
    {R"(CONFLICT \(modify/delete\): (.+) deleted in (?:HEAD|\$) and modified in (?:HEAD|\$)\.)"
     R"(  Version (?:HEAD|\$) of .+ left in tree\.)",
     "CONFLICT (modify/delete)",
     {1}},
    {R"(CONFLICT \(file location\): (.+) (?:added|renamed to .+) in (?:HEAD|\$),? inside a )"
     R"(directory that was renamed in (?:HEAD|\$), suggesting it should perhaps be moved to (.+)\.)",
     "CONFLICT (directory rename suggested)",
     {2, 1}},
    {R"(CONFLICT \(rename/delete\): (.+) renamed to (.+) in (?:HEAD|\$), but deleted in )"
     R"((?:HEAD|\$)\.)",
     "CONFLICT (rename/delete)",
     {2, 1}},
    // Any other conflict: its kind is known, its paths are not.
    {R"(CONFLICT \(([^)]+)\): .*)", "", {}},
};

/// `pattern` with each "\$" replaced by `label`, which is hex.
[[nodiscard]] std::regex compiled(std::string_view pattern, std::string_view label) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == '$') {
      text.append(label);
      ++i;
      continue;
    }
    text += pattern[i];
  }
  return std::regex(text);
}

/// The messages of git's merge output, in merge-tree's form.
[[nodiscard]] std::vector<Message> read_messages(std::string_view out, std::string_view label) {
  std::vector<std::pair<std::regex, const MessageForm*>> forms;
  for (const MessageForm& form : kForms) forms.emplace_back(compiled(form.pattern, label), &form);
  std::vector<Message> messages;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const auto& [regex, form] : forms) {
      std::match_results<std::string_view::const_iterator> match;
      if (!std::regex_match(line.begin(), line.end(), match, regex)) continue;
      Message message{.paths = {}, .type = std::string(form->type), .text = std::string(line)};
      if (message.type.empty()) message.type = "CONFLICT (" + match[1].str() + ")";
      for (const int group : form->paths) message.paths.push_back(match[group].str());
      messages.push_back(std::move(message));
      break;
    }
  }
  return messages;
}

}  // namespace

WorktreeMerge::WorktreeMerge(TreeGit& git, const fs::path& git_dir)
    : git_(git), dir_(git_dir / platform::path_from_utf8(kWorktreeMerge)) {}

WorktreeMerge::~WorktreeMerge() {
  if (opened_ && !left_) (void)clear_worktree_merge(dir_.parent_path().parent_path());
}

std::expected<void, MergeError> WorktreeMerge::open(const std::string& commit) {
  if (!clear_worktree_merge(dir_.parent_path().parent_path())) {
    return Fail(MergeUnreadable{"cannot remove " + platform::path_to_utf8(dir_) +
                                ", which an interrupted merge left"});
  }
  std::error_code ec;
  fs::create_directories(dir_.parent_path(), ec);
  opened_ = true;
  auto added = merge_git(git_,
                         {"worktree", "add", "--quiet", "--detach", "--no-checkout",
                          platform::path_to_utf8(dir_), commit},
                         std::nullopt, "git worktree add");
  if (!added) return Fail(std::move(added.error()));
  return {};
}

std::expected<GitOutput, MergeError> WorktreeMerge::run_merge(const std::string& ours,
                                                              const std::string& theirs,
                                                              bool unrelated) {
  const std::string dir = platform::path_to_utf8(dir_);
  // HEAD at ours, the index its tree, the last merge's state gone; no file
  // is written, and those the last merge wrote go, so that none is in the way.
  auto reset = merge_git(git_, {"-C", dir, "reset", "--quiet", ours}, std::nullopt, "git reset");
  if (!reset) return Fail(std::move(reset.error()));
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") fs::remove_all(it->path(), ec);
  }
  // Neither a recorded resolution, a hook, a stash (the files this worktree
  // lacks look deleted) nor the user's strategy: the merge merge-tree makes.
  std::vector<std::string> args{"-C",
                                dir,
                                "-c",
                                "rerere.enabled=false",
                                "-c",
                                "merge.autoStash=false",
                                "-c",
                                "core.hooksPath=" + platform::path_to_utf8(dir_ / "no-hooks"),
                                "merge",
                                "--no-commit",
                                "--no-ff",
                                "--no-stat",
                                "--no-log",
                                "--no-squash",
                                "--no-verify-signatures",
                                "--no-edit"};
  if (ort_) args.emplace_back("--strategy=ort");
  if (unrelated) args.emplace_back("--allow-unrelated-histories");
  args.push_back(theirs);
  auto run = git_.run_output(args, std::nullopt, git_.limits().command);
  if (!run) return Fail(MergeGitFailed{.error = std::move(run.error()), .what = "git merge"});
  return std::move(*run);
}

std::expected<TreeMerge, MergeError> WorktreeMerge::merge(const std::string& ours,
                                                          const std::string& theirs,
                                                          bool unrelated) {
  auto merged = run_merge(ours, theirs, unrelated);
  if (!merged) return Fail(std::move(merged.error()));
  // A git before 2.33 has no ort (and exits 1 saying so): its default
  // strategy is the one left.
  if (ort_ && merged->stderr_text.find("merge strategy 'ort'") != std::string::npos) {
    ort_ = false;
    merged = run_merge(ours, theirs, unrelated);
    if (!merged) return Fail(std::move(merged.error()));
  }
  if (merged->exit_code != 0 && merged->exit_code != 1) {
    return Fail(
        MergeGitFailed{.error = Nonzero{std::move(merged->stderr_text)}, .what = "git merge"});
  }
  const std::string dir = platform::path_to_utf8(dir_);
  TreeMerge result;
  auto unmerged =
      merge_git(git_, {"-C", dir, "ls-files", "--unmerged", "-z"}, std::nullopt, "git ls-files");
  if (!unmerged) return Fail(std::move(unmerged.error()));
  for (const std::string_view line : nul_fields(*unmerged)) {
    if (!add_stage_line(result.conflicted, line)) {
      return Fail(MergeUnreadable{"unexpected ls-files output"});
    }
  }
  result.messages = read_messages(merged->stdout_bytes, theirs);
  for (Message& message : read_messages(merged->stderr_text, theirs)) {
    result.messages.push_back(std::move(message));
  }
  // The conflicted paths leave the index, which then makes a tree; the
  // caller gives each of them its entry.
  if (!result.conflicted.empty()) {
    std::string input;
    for (const auto& [path, stages] : result.conflicted) input.append(path).push_back('\0');
    auto removed = merge_git(git_, {"-C", dir, "update-index", "--force-remove", "-z", "--stdin"},
                             input, "git update-index");
    if (!removed) return Fail(std::move(removed.error()));
  }
  // git names a file it moves aside after the side it came from: merge-tree
  // after the commit, this merge after "HEAD".
  for (Message& message : result.messages) {
    if (message.type != "CONFLICT (file/directory)" || message.paths.size() != 2 ||
        !message.paths[0].ends_with("~HEAD")) {
      continue;
    }
    std::string named = message.paths[1] + "~" + ours;
    if (auto node = result.conflicted.extract(message.paths[0])) {
      node.key() = named;
      result.conflicted.insert(std::move(node));
    }
    message.paths[0] = std::move(named);
  }
  auto tree = merge_git(git_, {"-C", dir, "write-tree"}, std::nullopt, "git write-tree");
  if (!tree) return Fail(std::move(tree.error()));
  result.tree = tree->substr(0, tree->find_first_of("\r\n"));
  return result;
}

bool clear_worktree_merge(const fs::path& git_dir) {
  const fs::path dir = git_dir / platform::path_from_utf8(kWorktreeMerge);
  std::error_code ec;
  if (!fs::exists(dir, ec) && !ec) return true;
  // The registration goes first: while the worktree's ".git" names it, a
  // later run can still find it.
  if (const auto admin = registration_of(dir)) {
    fs::remove_all(*admin, ec);
    if (ec) return false;
    // git's own removal drops "worktrees" once it is empty; a full one stays.
    fs::remove(admin->parent_path(), ec);
  }
  fs::remove_all(dir, ec);
  return !ec;
}

}  // namespace qel
