// The `qel` command through its executable: exit code and output of each
// outcome, in the human form and as JSON parsed back.
#include <gtest/gtest.h>
#include <qel/folder_record.h>
#include <qel/settings_store.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "git_trees.h"
#include "platform/file.h"
#include "qel_process.h"
#include "support/fast_import.h"

namespace qel::cli_test {
namespace {

// How the scratch repositories are prepared before the command runs.
enum class Tree {
  // The tests skip for want of git only with the other values, so a case with this one runs on a
  // machine without git too.
  None,         // no repositories: usage and help
  Clean,        // the working clone, up to date
  LocalChange,  // an untracked file in the working clone
  RemoteAhead,  // one more commit on the remote, pushed from another clone
  Conflicting,  // RemoteAhead, and the same file changed in the working clone
  Detached,     // HEAD of the working clone detached
  Unborn,       // {root}/unborn: a repository with no commit and an origin
  RemoteGone,   // the remote repository removed
  Locked,       // this test holds the working clone's tree lock
  HalfCopied,   // {work}/half: a folder whose ".git" is an empty directory
  NoOrigin,     // the working clone's "origin" removed
  Merging,      // a merge of a side branch stopped before its commit
  Nested,       // {work}/sub: a repository of its own, without a commit
  OtherBranch,  // HEAD of the working clone on a new branch "other"
  Copies,       // conflict copies in the working clone, one committed, and a look-alike
  Rewritten,    // the remote's commit that the working clone last synced with, amended away
};

// The sync record in the data directory before the command runs.
enum class Record { Clear, BackingOff, Failing };

// A row is run once for the human form and, unless json_result is null, once more with --json.
// Each run prepares its own repositories and record, so rows do not depend on each other or on
// their order.
struct Case {
  const char* name;
  Tree tree;
  Record record;
  // {work}, {remote}, {root} and {home} stand for the scratch paths; without
  // a "--home" of their own the arguments are preceded by "--home {home}".
  std::vector<std::string> args;
  // Expected with and without --json alike.
  int code;
  // The pattern is searched for, not matched against the whole text: "committed 1 file" may stand
  // anywhere in the output. A dot does not match a line feed in this grammar, which is why
  // patterns that span lines use (.|\n)*.
  const char* out;  // ECMAScript pattern that standard output must contain
  // Looked at in the human run only; with --json standard error must be empty whatever stands
  // here.
  const char* err;  // the same for standard error
  // The "result" of the same command with --json; nullptr: not run with --json.
  const char* json_result;
};

// For the stream that a case must leave empty: standard error in the rows with code 0, standard
// output in the others.
constexpr const char* kNothing = "^$";
// For cases that care only that the run ended with its time. One digit must follow the point: "in
// 0.4 s" matches, "in 0.42 s" does not.
constexpr const char* kSeconds = "in [0-9]+\\.[0-9] s\n$";

// Code and json_result go together: 0 with "ok", 1 with "failed", 2 with "usage", 3 with
// "refused", and 75 with "busy" or "skipped". A new row has to keep to these pairs, and its name
// must be unique and made of letters, digits and underscores, since GoogleTest uses it as the
// test's name.
const Case kCases[] = {
    // sync
    {"sync_nothing_to_do",
     Tree::Clean,
     Record::Clear,
     {"sync", "{work}"},
     0,
     "^main: up to date in [0-9]+\\.[0-9] s\n$",
     kNothing,
     "ok"},
    {"sync_commits_and_pushes",
     Tree::LocalChange,
     Record::Clear,
     {"sync", "{work}"},
     0,
     "^main: committed 1 file, pushed 1 commit in",
     kNothing,
     "ok"},
    {"sync_refuses_to_undo_a_rewritten_remote",
     Tree::Rewritten,
     Record::Clear,
     {"sync", "{work}"},
     1,
     kNothing,
     "^qel: main: .*the remote branch was rewritten: 1 commit it no longer has would be pushed "
     "again \\([0-9a-f]+ .*\\); sync with --accept-rewrite",
     "failed"},
    {"sync_accepts_a_rewritten_remote",
     Tree::Rewritten,
     Record::Clear,
     {"sync", "--accept-rewrite", "{work}"},
     0,
     "^main: pulled 1 commit in",
     kNothing,
     "ok"},
    {"sync_pulls",
     Tree::RemoteAhead,
     Record::Clear,
     {"sync", "{work}"},
     0,
     "^main: pulled 1 commit in",
     kNothing,
     "ok"},
    {"sync_conflict_keeps_both",
     Tree::Conflicting,
     Record::Clear,
     {"sync", "{work}"},
     0,
     "^main: committed 1 file, pulled 1 commit, pushed 1 commit, 1 conflict kept as "
     "'notes \\(conflict .+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\\)\\.txt' in",
     kNothing,
     "ok"},
    {"sync_conflicts_stop",
     Tree::Conflicting,
     Record::Clear,
     {"sync", "{work}", "--conflicts", "stop"},
     1,
     kNothing,
     "^qel: main: rebase failed: conflicts left as they were \\(the policy is stop\\): "
     "notes.txt \\(contents\\)",
     "failed"},
    {"sync_named_branch",
     Tree::Clean,
     Record::Clear,
     {"sync", "{work}", "--branch", "main"},
     0,
     kSeconds,
     kNothing,
     "ok"},
    {"sync_message",
     Tree::LocalChange,
     Record::Clear,
     {"sync", "{work}", "--message", "by hand"},
     0,
     "committed 1 file",
     kNothing,
     "ok"},
    {"sync_blank_message",
     Tree::LocalChange,
     Record::Clear,
     {"sync", "{work}", "--message", " \t "},
     2,
     kNothing,
     "the commit message is empty",
     nullptr},
    {"sync_not_a_repository",
     Tree::Clean,
     Record::Clear,
     {"sync", "{root}"},
     3,
     kNothing,
     "^qel: refused",
     "refused"},
    {"sync_missing_dir",
     Tree::Clean,
     Record::Clear,
     {"sync", "{root}/missing"},
     3,
     kNothing,
     "^qel: refused: .*missing does not exist\n$",
     "refused"},
    {"sync_detached_head",
     Tree::Detached,
     Record::Clear,
     {"sync", "{work}"},
     3,
     kNothing,
     "^qel: refused",
     "refused"},
    {"sync_other_branch",
     Tree::Clean,
     Record::Clear,
     {"sync", "{work}", "--branch", "other"},
     3,
     kNothing,
     "^qel: other: refused",
     "refused"},
    {"sync_invalid_branch",
     Tree::Clean,
     Record::Clear,
     {"sync", "{work}", "--branch", "a..b"},
     3,
     kNothing,
     "^qel: a\\.\\.b: refused",
     "refused"},
    {"sync_unborn_branch",
     Tree::Unborn,
     Record::Clear,
     {"sync", "{root}/unborn"},
     3,
     kNothing,
     "^qel: main: refused",
     "refused"},
    {"sync_backing_off",
     Tree::Clean,
     Record::BackingOff,
     {"sync", "{work}"},
     75,
     kNothing,
     "^qel: main: not syncing now: next try after 2099-01-01T00:00:00Z; --force tries now\n$",
     "skipped"},
    {"sync_remote_was_missing",
     Tree::Clean,
     Record::Failing,
     {"sync", "{work}"},
     75,
     kNothing,
     "^qel: main: not syncing now: the remote was missing at the last try "
     "\\(2026-01-01T00:00:00Z\\); --force tries anyway\n$",
     "skipped"},
    {"sync_force_while_backing_off",
     Tree::LocalChange,
     Record::BackingOff,
     {"sync", "{work}", "--force"},
     0,
     "^main: committed 1 file, pushed 1 commit in",
     kNothing,
     "ok"},
    {"sync_force_while_failing",
     Tree::Clean,
     Record::Failing,
     {"sync", "{work}", "--force"},
     0,
     kSeconds,
     kNothing,
     "ok"},
    {"sync_tree_busy",
     Tree::Locked,
     Record::Clear,
     {"sync", "{work}", "--lock-wait", "0"},
     75,
     kNothing,
     "^qel: main: busy: another sync or pull of .* is running\n$",
     "busy"},
    {"sync_remote_gone",
     Tree::RemoteGone,
     Record::Clear,
     {"sync", "{work}"},
     1,
     kNothing,
     "^qel: main: fetch failed(.|\n)*\nqel: (next try after|the remote was missing)",
     "failed"},
    {"sync_inside_another_repository",
     Tree::HalfCopied,
     Record::Clear,
     {"sync", "{work}/half"},
     3,
     kNothing,
     "^qel: refused: .*half is not a git working tree\n$",
     "refused"},
    {"sync_named_branch_inside_another_repository",
     Tree::HalfCopied,
     Record::Clear,
     {"sync", "{work}/half", "--branch", "main"},
     3,
     kNothing,
     "^qel: main: refused: .*half is not a git working tree\n$",
     "refused"},
    {"sync_no_origin",
     Tree::NoOrigin,
     Record::Clear,
     {"sync", "{work}"},
     3,
     kNothing,
     "^qel: main: refused: .* has no remote named origin\n$",
     "refused"},
    {"sync_merge_in_progress",
     Tree::Merging,
     Record::Clear,
     {"sync", "{work}"},
     3,
     kNothing,
     "^qel: main: refused: a merge is in progress in ",
     "refused"},
    {"sync_nested_repository",
     Tree::Nested,
     Record::Clear,
     {"sync", "{work}"},
     3,
     kNothing,
     "^qel: main: refused: .* holds other git repositories \\(sub/\\)",
     "refused"},
    {"sync_refuses_before_the_backoff",
     Tree::OtherBranch,
     Record::BackingOff,
     {"sync", "{work}", "--branch", "main"},
     3,
     kNothing,
     "^qel: main: refused: HEAD is on other, not on main\n$",
     "refused"},
    {"sync_no_origin_before_the_backoff",
     Tree::NoOrigin,
     Record::BackingOff,
     {"sync", "{work}"},
     3,
     kNothing,
     "^qel: main: refused: .* has no remote named origin\n$",
     "refused"},
    // status
    {"status_inside_another_repository",
     Tree::HalfCopied,
     Record::Clear,
     {"status", "{work}/half"},
     3,
     kNothing,
     "^qel: refused: .*half is not a git working tree\n$",
     "refused"},
    {"status_clean",
     Tree::Clean,
     Record::Clear,
     {"status", "{work}"},
     0,
     "^branch: main\nhead: [0-9a-f]{40}\norigin/main: 0 ahead, 0 behind \\(as last fetched\\)\n"
     "changes: 0 changed files, 0 untracked files\nrebase: none\nstash: 0 entries\n"
     "conflict copies: none\nstate: unset\nlast failure: none\nnext sync: due now\n$",
     kNothing,
     "ok"},
    {"status_untracked_file",
     Tree::LocalChange,
     Record::Clear,
     {"status", "{work}"},
     0,
     "\nchanges: 0 changed files, 1 untracked file\n",
     kNothing,
     "ok"},
    {"status_conflict_copies",
     Tree::Copies,
     Record::Clear,
     {"status", "{work}"},
     0,
     "\nconflict copies: 2 copies\n  notes \\(conflict laptop 2026-12-20 130501\\)\\.txt\n"
     "  plans \\(conflict laptop 2026-12-20 130501\\) 2\nstate: ",
     kNothing,
     "ok"},
    {"status_backing_off",
     Tree::Clean,
     Record::BackingOff,
     {"status", "{work}"},
     0,
     "\nlast failure: 2098-12-31T23:55:00Z timeout \\(2 in a row\\)\n"
     "next sync: next try after 2099-01-01T00:00:00Z; --force tries now\n$",
     kNothing,
     "ok"},
    {"status_remote_was_missing",
     Tree::Clean,
     Record::Failing,
     {"status", "{work}"},
     0,
     "\nstate: failing\n(.|\n)*\nnext sync: the remote was missing at the last try",
     kNothing,
     "ok"},
    {"status_detached_head",
     Tree::Detached,
     Record::Clear,
     {"status", "{work}"},
     0,
     "^branch: \\(detached HEAD\\)\n",
     kNothing,
     "ok"},
    {"status_not_a_repository",
     Tree::Clean,
     Record::Clear,
     {"status", "{root}"},
     3,
     kNothing,
     "^qel: refused",
     "refused"},
    // pull
    {"pull_remote_ahead",
     Tree::RemoteAhead,
     Record::Clear,
     {"pull", "{work}"},
     0,
     "^main: pulled in",
     kNothing,
     "ok"},
    {"pull_ignores_the_backoff",
     Tree::RemoteAhead,
     Record::BackingOff,
     {"pull", "{work}"},
     0,
     "^main: pulled in",
     kNothing,
     "ok"},
    {"pull_not_a_repository",
     Tree::Clean,
     Record::Clear,
     {"pull", "{root}"},
     3,
     kNothing,
     "^qel: refused",
     "refused"},
    {"pull_detached_head",
     Tree::Detached,
     Record::Clear,
     {"pull", "{work}"},
     3,
     kNothing,
     "^qel: refused: HEAD is detached\n$",
     "refused"},
    {"pull_other_branch",
     Tree::Clean,
     Record::Clear,
     {"pull", "{work}", "--branch", "other"},
     3,
     kNothing,
     "^qel: refused",
     "refused"},
    {"pull_tree_busy",
     Tree::Locked,
     Record::Clear,
     {"pull", "{work}", "--lock-wait", "0"},
     75,
     kNothing,
     "^qel: main: busy: another sync or pull of .* is running\n$",
     "busy"},
    {"pull_remote_gone",
     Tree::RemoteGone,
     Record::Clear,
     {"pull", "{work}"},
     1,
     kNothing,
     "^qel: main: pull failed: git failed\nqel: git: fatal: ",
     "failed"},
    // clone
    {"clone_into_new_dir",
     Tree::Clean,
     Record::Clear,
     {"clone", "{remote}", "{root}/fresh"},
     0,
     "^main: cloned into ",
     kNothing,
     "ok"},
    {"clone_into_non_empty_dir",
     Tree::Clean,
     Record::Clear,
     {"clone", "{remote}", "{work}"},
     3,
     kNothing,
     "^qel: refused: ",
     "refused"},
    {"clone_url_like_an_option",
     Tree::Clean,
     Record::Clear,
     {"clone", "--", "--upload-pack=touch x", "{root}/fresh"},
     3,
     kNothing,
     "^qel: refused: ",
     "refused"},
    // usage, help and the data directory
    {"no_command",
     Tree::None,
     Record::Clear,
     {},
     2,
     kNothing,
     "^qel: no command given\nqel: the commands are sync, pull, status, clone, watch, add, remove, "
     "list, help\n$",
     "usage"},
    {"unknown_command",
     Tree::None,
     Record::Clear,
     {"frobnicate"},
     2,
     kNothing,
     "^qel: no command 'frobnicate'\nqel: the commands are ",
     "usage"},
    {"misspelt_command",
     Tree::None,
     Record::Clear,
     {"snyc", "{work}"},
     2,
     kNothing,
     "^qel: no command 'snyc'\nqel: did you mean sync\\?\n$",
     "usage"},
    {"unknown_option",
     Tree::None,
     Record::Clear,
     {"sync", "--frobnicate"},
     2,
     kNothing,
     "^qel: sync: unknown option --frobnicate\nqel: see 'qel help sync'\n$",
     "usage"},
    {"misspelt_option",
     Tree::None,
     Record::Clear,
     {"sync", "--brnch", "main"},
     2,
     kNothing,
     "^qel: sync: unknown option --brnch\nqel: did you mean --branch\\? See 'qel help sync'\n$",
     "usage"},
    {"misspelt_option_with_value",
     Tree::None,
     Record::Clear,
     {"status", "--brnach=main"},
     2,
     kNothing,
     "^qel: status: unknown option --brnach\nqel: did you mean --branch\\?",
     "usage"},
    {"misspelt_global_option",
     Tree::None,
     Record::Clear,
     {"--home", "{home}", "sync", "--hmoe", "x"},
     2,
     kNothing,
     "^qel: sync: unknown option --hmoe\nqel: did you mean --home\\?",
     "usage"},
    {"timeout_not_a_number",
     Tree::None,
     Record::Clear,
     {"sync", "--timeout", "abc"},
     2,
     kNothing,
     "^qel: sync: --timeout: expects a number of seconds from 0.001 to 604800, not 'abc'\n"
     "qel: see 'qel help sync'\n$",
     "usage"},
    {"zero_timeout",
     Tree::None,
     Record::Clear,
     {"clone", "--timeout", "0", "{remote}", "{root}/fresh"},
     2,
     kNothing,
     "^qel: clone: --timeout: expects a number of seconds from 0.001 to 604800, not '0'\n",
     "usage"},
    {"interval_not_a_number",
     Tree::None,
     Record::Clear,
     {"watch", "--interval", "soon"},
     2,
     kNothing,
     "^qel: watch: --interval: expects a number of seconds from 0.001 to 31536000, not 'soon'\n",
     nullptr},
    {"negative_debounce",
     Tree::None,
     Record::Clear,
     {"watch", "--debounce", "-1"},
     2,
     kNothing,
     "^qel: watch: --debounce: expects a number of seconds from 0 to 86400, not '-1'\n",
     nullptr},
    {"clone_without_dir",
     Tree::None,
     Record::Clear,
     {"clone", "{root}/remote.git"},
     2,
     kNothing,
     "^qel: clone: DIR is required\nqel: see 'qel help clone'\n$",
     "usage"},
    {"operand_too_many",
     Tree::None,
     Record::Clear,
     {"status", "{root}", "{root}"},
     2,
     kNothing,
     "^qel: status: unexpected argument '.*'\n",
     "usage"},
    {"pull_has_no_force",
     Tree::None,
     Record::Clear,
     {"pull", "--force"},
     2,
     kNothing,
     "^qel: pull: unknown option --force\nqel: see 'qel help pull'\n$",
     "usage"},
    {"help_of_no_command",
     Tree::None,
     Record::Clear,
     {"help", "frobnicate"},
     2,
     kNothing,
     "^qel: no command 'frobnicate'",
     nullptr},
    {"version",
     Tree::None,
     Record::Clear,
     {"--version"},
     0,
     "^qel [0-9]+\\.[0-9]+\\.[0-9]+\ngit: git version [0-9][^\n]* \\(programs in [^\n]+\\)\n$",
     kNothing,
     nullptr},
    {"help",
     Tree::None,
     Record::Clear,
     {"--help"},
     0,
     "Exit codes:\n  0 (.|\n)*\n  1 (.|\n)*\n  2 (.|\n)*\n  3 (.|\n)*\n  75 ",
     kNothing,
     nullptr},
    {"help_command",
     Tree::None,
     Record::Clear,
     {"help", "sync"},
     0,
     "\nUsage: qel sync (.|\n)*--force(.|\n)*\nGlobal options(.|\n)*\n  --home DIR (.|\n)*"
     "Exit codes:",
     kNothing,
     nullptr},
    {"help_flag_of_command",
     Tree::None,
     Record::Clear,
     {"watch", "--help"},
     0,
     "\nUsage: qel watch (.|\n)*--interval(.|\n)*--debounce(.|\n)*\n  --home DIR ",
     kNothing,
     nullptr},
    {"home_is_a_file",
     Tree::Clean,
     Record::Clear,
     {"--home", "{root}/gitconfig", "status", "{work}"},
     3,
     kNothing,
     "^qel: the data directory .*gitconfig is not a directory\n$",
     "refused"},
};

// The keys of each command's JSON object, in the order written.
const std::map<std::string, std::vector<std::string>> kJsonKeys = {
    {"sync", {"result", "branch", "report", "error", "record", "due"}},
    {"pull", {"result", "branch", "report", "error", "kept_stash", "record", "due"}},
    {"status", {"result", "status", "error", "record", "due"}},
    {"clone", {"result", "branch", "error"}},
};
// Compared as whole vectors, so an added, missing or moved key in the command's output fails the
// test until this list follows.
const std::vector<std::string> kRecordKeys = {"state",
                                              "remote_url",
                                              "last_prompted_ts",
                                              "remind_after_ts",
                                              "acked_ts",
                                              "consecutive_failures",
                                              "recovered_aborts",
                                              "last_failure_ts",
                                              "last_failure_reason",
                                              "next_retry_after_ts"};
// Holds for early errors as well: a usage error must carry all four keys.
const std::vector<std::string> kErrorKeys = {"step", "kind", "message", "stderr"};
// A run that stopped before its command ran: a usage error, a data directory
// that cannot be used.
const std::vector<std::string> kEarlyKeys = {"result", "error"};

// The parameter has to be ordered_json, which keeps the keys as they were written. The plain json
// type sorts them, and the comparison with the lists above would then no longer check the order.
[[nodiscard]] std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// run() builds the repositories, brings them and the record into the state of the case, fills in
// the paths and starts the command. Repositories and lock are members so that they last until the
// test has looked at the result.
class QelCommand : public ::testing::TestWithParam<Case> {
 protected:
  // Prepares fresh repositories and record and runs the command.
  // Each caller has skipped the case already when it needs git and has none.
  Ran run(const Case& c, bool json) {
    // Comes first because prepare and substitute both dereference trees_.
    trees_ = std::make_unique<GitTrees>(c.tree != Tree::None);
    prepare(c);
    std::vector<std::string> args;
    bool own_home = false;
    // Only the exact word counts. The row with "--hmoe" gives a real "--home" as well, and so gets
    // no second one.
    for (const auto& arg : c.args) own_home = own_home || arg == "--home";
    // Points the command at the same directory in which prepare saves the record; without it the
    // backoff cases would not find theirs.
    if (!own_home) args = {"--home", "{home}"};
    // The row clone_url_like_an_option becomes --home {home} clone -- --upload-pack=... here, and
    // --json then goes in front of the "--". In a row without "--" the search ends at args.end(),
    // so --json is appended as the last word.
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Before a "--", after which every word is an operand.
    if (json) args.insert(std::find(args.begin(), args.end(), "--"), "--json");
    // Runs after the words are put together, so that the "{home}" added above is replaced too.
    for (auto& arg : args) arg = substitute(arg);
    return run_qel(args);
  }

  // Works in two steps: the first switch changes the repositories, the second fills a record and
  // saves it for the working clone. The record comes last, so the git commands of the first step
  // run before it exists.
  void prepare(const Case& c) {
    const GitTrees& t = *trees_;
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a new Tree value without a case here.
    switch (c.tree) {
      case Tree::None:
      case Tree::Clean: break;
      case Tree::LocalChange: t.write("new.txt", "new\n"); break;
      // Pushed from another clone, so the working clone does not have the commit and the command
      // must fetch to learn of it.
      case Tree::RemoteAhead: t.push_from_elsewhere("notes.txt", "second\n"); break;
      case Tree::Conflicting:
        t.push_from_elsewhere("notes.txt", "second\n");
        // Left uncommitted. Both sides now replace the same text of notes.txt, so the command must
        // first commit this file and then meets the conflict: by default it keeps both versions,
        // with "--conflicts stop" it exits with 1.
        t.write("notes.txt", "mine\n");
        break;
      case Tree::Detached: t.git(t.work(), {"checkout", "-q", "--detach"}); break;
      case Tree::Unborn:
        t.git(t.root(), {"init", "-q", "unborn"});
        // The repository gets an origin so that it differs from a usable one in its missing
        // commit, not in its missing remote as with NoOrigin. The expected "qel: main: refused"
        // also needs init to name the first branch main.
        t.git(t.root() / "unborn", {"remote", "add", "origin", platform::path_to_utf8(t.remote())});
        break;
      case Tree::RemoteGone:
        // Git writes its object files read-only, and Windows refuses to delete such files, so this
        // has to precede remove_all.
        qel::testing::make_removable(t.remote());
        std::filesystem::remove_all(t.remote());
        break;
      case Tree::Locked:
        // Kept in a member, so the lock is still held while the command runs. The wait of zero is
        // enough because nothing else uses this fresh clone. The cases pass "--lock-wait 0" and so
        // expect "busy" without waiting for a lock that this test will not give up.
        lock_ = platform::FileLock::acquire(t.work() / ".git" / "qel-tree.lock",
                                            std::chrono::milliseconds(0));
        // Possible here because prepare returns void. A failure ends prepare alone, not run.
        ASSERT_TRUE(lock_.has_value());
        break;
      case Tree::HalfCopied:
        // Git does not take an empty ".git" for a repository and searches on in the parent
        // directories, where it finds the working clone. The command must refuse the folder
        // instead of working on the clone around it.
        std::filesystem::create_directories(t.work() / "half" / ".git");
        // Gives the surrounding clone an untracked file, that is, something a sync of the wrong
        // repository would have to commit.
        t.write("half/draft.txt", "draft\n");
        break;
      case Tree::NoOrigin: t.git(t.work(), {"remote", "remove", "origin"}); break;
      case Tree::Merging:
        t.git(t.work(), {"checkout", "-q", "-b", "side"});
        t.write("side.txt", "side\n");
        t.git(t.work(), {"add", "-A"});
        t.git(t.work(), {"commit", "-q", "-m", "side"});
        t.git(t.work(), {"checkout", "-q", "main"});
        // Main is an ancestor of side, so a plain merge would only fast-forward and leave nothing
        // in progress. With --no-ff a real merge is made, and --no-commit stops it before its
        // commit.
        t.git(t.work(), {"merge", "-q", "--no-commit", "--no-ff", "side"});
        break;
      case Tree::Nested: t.git(t.work(), {"init", "-q", "sub"}); break;
      // One case combines this with Record::BackingOff and expects 3, not 75: the refusal has to
      // win over the backoff.
      case Tree::OtherBranch: t.git(t.work(), {"checkout", "-q", "-b", "other"}); break;
      case Tree::Rewritten:
        // Notes the clone's commit as the one last synced, while the remote still has it. After
        // the forced import below, the command can tell that the remote dropped this commit, and
        // does not take it for a new local one. Plain sync must then refuse, and --accept-rewrite
        // must report "pulled 1 commit".
        t.git(t.work(), {"update-ref", "refs/qel/synced/main", "HEAD"});
        // The remote's one commit amended and force-pushed: the same tree, another commit.
        t.import(t.remote(),
                 qel::testing::fast_import_stream("refs/heads/main",
                                                  {{"rewritten", {{"notes.txt", "first\n"}}}}),
                 /*force=*/true);
        break;
      case Tree::Copies:
        t.write("notes (conflict laptop 2026-12-20 130501).txt", "mine\n");
        // Committed before the other entries are made, so that one copy is a tracked file and the
        // other an untracked directory. Status must find both kinds.
        t.git(t.work(), {"add", "-A"});
        t.git(t.work(), {"commit", "-q", "-m", "copy"});
        std::filesystem::create_directories(t.work() /
                                            "plans (conflict laptop 2026-12-20 130501) 2");
        t.write("plans (conflict laptop 2026-12-20 130501) 2/a.md", "a\n");
        // A second file in the same directory: the copy is the directory, so status must still
        // count 2 copies in all, not 3.
        t.write("plans (conflict laptop 2026-12-20 130501) 2/b.md", "b\n");
        // Begins like a copy's name but has no date and time in the parentheses, so it must not be
        // listed.
        t.write("notes (conflict of ideas).txt", "not a copy\n");
        break;
    }
    SyncSettings record;
    switch (c.record) {
      // Returns without saving anything. Status then shows "state: unset", "last failure: none"
      // and "next sync: due now".
      case Record::Clear: return;
      case Record::BackingOff:
        // Shown by status as "(2 in a row)".
        record.consecutive_failures = 2;
        record.last_failure_ts = "2098-12-31T23:55:00Z";
        record.last_failure_reason = "timeout";
        // Lies far in the future so that the wait cannot run out before the command looks at the
        // clock. Sync must exit with 75 and name this very time, unless --force is given.
        record.next_retry_after_ts = "2099-01-01T00:00:00Z";
        break;
      case Record::Failing:
        // No time for a next try is set here. What holds sync back is the failing state, and the
        // message must name the time of the last failure instead.
        record.state = SyncState::Failing;
        record.last_failure_ts = "2026-01-01T00:00:00Z";
        record.last_failure_reason = "remote-404";
        break;
    }
    // Makes save_folder_record use the directory that "{home}" stands for in the command's
    // arguments. It must be in place before the call below.
    qel::testing::EnvGuard home("QEL_HOME", platform::path_to_utf8(t.home()));
    ASSERT_TRUE(save_folder_record(t.work(), record).has_value());
  }

  // Replaces the first occurrence of each placeholder and leaves the rest of the word as it is. If
  // the root were /tmp/t, "{root}/fresh" would become "/tmp/t/fresh", while a word such as "sync"
  // comes back unchanged.
  [[nodiscard]] std::string substitute(std::string arg) const {
    const std::pair<const char*, std::filesystem::path> names[] = {{"{work}", trees_->work()},
                                                                   {"{remote}", trees_->remote()},
                                                                   {"{root}", trees_->root()},
                                                                   {"{home}", trees_->home()}};
    for (const auto& [name, path] : names) {
      if (const auto at = arg.find(name); at != std::string::npos) {
        arg.replace(at, std::string_view(name).size(), platform::path_to_utf8(path));
      }
    }
    return arg;
  }

  // Created in run() and not with the fixture, because the constructor's argument depends on the
  // case.
  std::unique_ptr<GitTrees> trees_;
  // Declared after trees_ and therefore destroyed before it, so the lock goes before the trees
  // that hold its file. Empty except with Tree::Locked.
  std::optional<platform::FileLock> lock_;
};

TEST_P(QelCommand, ExitCodeAndOutput) {
  const Case& c = GetParam();
  // Has to come before run(), which builds repositories with git for these cases.
  if (c.tree != Tree::None && !git_available()) GTEST_SKIP() << "no git on PATH";
  const Ran ran = run(c, false);
  // The checks here do not stop the test, so a wrong exit code is reported together with whatever
  // is wrong in the two streams.
  EXPECT_EQ(ran.code, c.code) << "stdout: " << ran.out << "\nstderr: " << ran.err;
  EXPECT_TRUE(std::regex_search(ran.out, std::regex(c.out)))
      << "stdout does not contain /" << c.out << "/:\n"
      << ran.out;
  EXPECT_TRUE(std::regex_search(ran.err, std::regex(c.err)))
      << "stderr does not contain /" << c.err << "/:\n"
      << ran.err;
  // As git marks each of its lines "fatal:" or "error:", so does qel.
  std::istringstream lines(ran.err);
  // Holds for every line, also for those passed on from git, as in "qel: git: fatal: ". Empty
  // output passes because the loop does not run; an empty line within the output fails.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("qel: ")) << "a line of stderr without qel: " << line;
  }
}

// The cases whose command has a JSON form.
[[nodiscard]] std::vector<Case> json_cases() {
  std::vector<Case> cases;
  for (const Case& c : kCases) {
    // The JSON test builds a std::string from json_result, which must not be done with a null
    // pointer, so such rows have to be dropped here.
    if (c.json_result != nullptr) cases.push_back(c);
  }
  return cases;
}

// A type of its own because GoogleTest ties tests and parameter lists to the fixture: this one
// gets only the rows with a JSON form, yet shares run() with QelCommand.
class QelJson : public QelCommand {};

TEST_P(QelJson, HasEveryKey) {
  const Case& c = GetParam();
  if (c.tree != Tree::None && !git_available()) GTEST_SKIP() << "no git on PATH";
  const Ran ran = run(c, true);
  EXPECT_EQ(ran.code, c.code) << "stdout: " << ran.out << "\nstderr: " << ran.err;
  // With --json an error is told in the object alone, so nothing may appear here even when the
  // command fails.
  EXPECT_EQ(ran.err, "");
  ASSERT_TRUE(ran.out.ends_with("}\n")) << ran.out;
  // The first line feed must be the last character. Together with the check above, this makes the
  // output one object on one line, which a caller can read line by line.
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << "one line: " << ran.out;
  // Parsed as ordered_json to keep the order of the keys for keys_of.
  const auto json = nlohmann::ordered_json::parse(ran.out);
  const auto& error = json["error"];
  // The error is null when there is none, so its kind is looked at only after is_object().
  const bool early = error.is_object() && (error["kind"] == "usage" || error["kind"] == "data-dir");
  // Only the chosen side is evaluated, and that matters: no_command has no arguments, and
  // home_is_a_file begins with "--home", which is no key of the map. In both cases at() would
  // throw, but they are early errors and do not get there.
  EXPECT_EQ(keys_of(json), early ? kEarlyKeys : kJsonKeys.at(c.args.at(0)));
  // The empty default turns a missing "result" into a failed comparison instead of an exception.
  EXPECT_EQ(json.value("result", ""), c.json_result);
  if (json.contains("record")) {
    EXPECT_EQ(keys_of(json["record"]), kRecordKeys);
  }
  if (json.contains("error") && !json["error"].is_null()) {
    EXPECT_EQ(keys_of(json["error"]), kErrorKeys);
  }
  // The JSON and the human form say the same: an error exactly when not ok
  // and not skipped; a report exactly when ok (clone has none).
  const std::string result = c.json_result;
  // So "busy", "failed", "refused" and "usage" must each come with an error, while "skipped" has
  // none although its exit code is 75.
  EXPECT_EQ(json["error"].is_null(), result == "ok" || result == "skipped") << ran.out;
  if (json.contains("report")) {
    EXPECT_EQ(json["report"].is_null(), result != "ok") << ran.out;
    if (c.args.at(0) == "sync" && json["report"].is_object()) {
      ASSERT_TRUE(json["report"].contains("conflicts")) << ran.out;
      EXPECT_TRUE(json["report"]["conflicts"].is_array()) << ran.out;
      // Does nothing when the list is empty. Sync_conflict_keeps_both is the row that reports a
      // conflict and so puts the keys to the test.
      for (const auto& conflict : json["report"]["conflicts"]) {
        EXPECT_EQ(keys_of(conflict), (std::vector<std::string>{"path", "kind", "copy"}));
      }
    }
  }
  // A sync that was skipped because of the record must not claim to be due in the same object.
  if (result == "skipped") {
    EXPECT_FALSE(json["due"].get<bool>());
  }
  // The check for empty arguments guards front() for the row without a command. The last condition
  // leaves out status runs that delivered no status object.
  if (!c.args.empty() && c.args.front() == "status" && json.contains("status") &&
      json["status"].is_object()) {
    const auto& copies = json["status"]["conflict_copies"];
    ASSERT_TRUE(copies.is_array()) << ran.out;
    if (c.tree == Tree::Copies) {
      // Compares the entire array: both copies in this order, the directory without a trailing
      // slash, and the look-alike absent.
      EXPECT_EQ(copies,
                nlohmann::ordered_json::array({"notes (conflict laptop 2026-12-20 130501).txt",
                                               "plans (conflict laptop 2026-12-20 130501) 2"}));
    }
  }
}

// The exit codes and their meanings under "Exit codes:" in `qel --help`, each
// entry's wrapped lines joined again.
[[nodiscard]] std::map<int, std::string> help_exit_codes(const std::string& help) {
  std::map<int, std::string> codes;
  // 12 is the length of "Exit codes:\n", so reading starts at the first entry.
  std::istringstream lines(help.substr(help.find("Exit codes:\n") + 12));
  const std::regex entry("^  ([0-9]+) +(.*)$");
  // Exactly six spaces are cut off, the indent of a wrapped line. Such a line cannot pass for an
  // entry, which needs a digit after two spaces.
  const std::regex continued("^ {6}(.*)$");
  // Stays negative until an entry has been read, so an indented line before the first one is
  // dropped.
  int code = -1;
  std::smatch match;
  // The first empty line ends the list; what follows in the help text is not read.
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    // The match points into line, so its parts have to be used before the next getline overwrites
    // it.
    if (std::regex_match(line, match, entry)) {
      code = std::stoi(match[1]);
      codes[code] = match[2];
    } else if (std::regex_match(line, match, continued) && code >= 0) {
      // Joined with one space: "refused: a" followed by a wrapped "b" gives "refused: a b", as the
      // README has it on one line.
      codes[code] += " " + match[1].str();
    }
  }
  return codes;
}

// The README's table of exit codes, without its Markdown quotes.
[[nodiscard]] std::map<int, std::string> readme_exit_codes(std::istream& readme) {
  std::map<int, std::string> codes;
  // Needs a number in the first column, so the table's separator row of hyphens is passed over.
  const std::regex row(R"(^\| ([0-9]+) \| (.*) \|$)");
  bool in_table = false;
  std::smatch match;
  for (std::string line; std::getline(readme, line);) {
    // The header must match to the letter. If it is reworded in the README, no row is read and the
    // map stays empty.
    if (line == "| exit | meaning |") {
      in_table = true;
    } else if (in_table && line.empty()) {
      // Stops at the end of this table, so that numbered rows of a later one cannot add to the
      // codes or replace them.
      break;
    } else if (in_table && std::regex_match(line, match, row)) {
      std::string meaning = match[2];
      // The help text is plain, so the backquotes would make equal meanings differ.
      std::erase(meaning, '`');
      codes[std::stoi(match[1])] = meaning;
    }
  }
  return codes;
}

// The one table of exit codes writes --help; the README must say the same.
TEST(QelHelp, ListsTheExitCodesOfTheReadme) {
  std::ifstream readme(QEL_README);
#if defined(_WIN32)
  // Only Windows skips on an unreadable README; on other systems the assertion below fails.
  if (!readme) GTEST_SKIP() << QEL_README << " cannot be read from here";
#endif  // defined(_WIN32)
  ASSERT_TRUE(readme) << "cannot read " << QEL_README;
  const auto documented = readme_exit_codes(readme);
  // Without this, two empty maps would compare equal and the test would pass without having
  // compared anything.
  ASSERT_FALSE(documented.empty()) << "no table of exit codes in " << QEL_README;
  const Ran ran = run_qel({"--help"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // Equality of the maps works both ways: a code that only one side lists fails just as a
  // differing wording does.
  EXPECT_EQ(help_exit_codes(ran.out), documented) << ran.out;
}

// GoogleTest appends this to the test's name, as in
// "Cases/QelCommand.ExitCodeAndOutput/sync_pulls", so that a single case can be picked with a
// filter.
[[nodiscard]] std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, QelCommand, ::testing::ValuesIn(kCases), case_name);
// The same prefix and row names as above do not clash, because the fixture's name is part of the
// full name: "Cases/QelJson.HasEveryKey/sync_pulls".
INSTANTIATE_TEST_SUITE_P(Cases, QelJson, ::testing::ValuesIn(json_cases()), case_name);

}  // namespace
}  // namespace qel::cli_test
