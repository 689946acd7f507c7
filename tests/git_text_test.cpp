// The readings of git's standard error.
#include "common/git_text.h"

#include <gtest/gtest.h>
#include <qel/git_text.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

// Feeds sample stderr texts to the qel functions that classify git failures and compares each
// answer with an expected one. Three tables of rows drive parameterized suites: one for a missing
// remote, one for yes/no classifiers over a RunError, and one for the RemoteTrouble value. A row
// flows from its constexpr table through ValuesIn into the fixture, where GetParam hands it to a
// single test body, so a new case is normally just a new row. Two plain tests at the end cover
// picking one line to show out of a longer output. The tests share no mutable state and need no
// order among themselves.
struct MissingRemoteCase {
  // Becomes the last part of the test's name, so it must be non-empty, unique within the table and
  // made only of ASCII letters, digits and underscores; GoogleTest rejects the suite at
  // registration otherwise.
  std::string_view name;
  // A view into a string literal, which lives as long as the program, so rows can be copied
  // freely. A row built from a temporary std::string would dangle.
  std::string_view stderr_text;
  bool missing;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it a failing test would show the struct as raw bytes instead of the row's
// name.
void PrintTo(const MissingRemoteCase& c, std::ostream* out) { *out << c.name; }

// What git and hosts print for a missing remote, and 404s that a rebase
// prints inside file names, paths and commit subjects.
constexpr MissingRemoteCase kMissingRemoteCases[] = {
    {"not_found_message", "remote: Repository not found.\nfatal: repository 'x' not found\n", true},
    {"not_found_without_remote_prefix", "ERROR: Repository not found.\n", true},
    {"remote_repository_prefix", "remote: Repository is disabled\n", true},
    {"host_names_the_repository", "remote: Repository `a/b` does not exist\n", true},
    {"http_404", "fatal: unable to access 'https://h/r/': The requested URL returned error: 404\n",
     true},
    {"rpc_failed_404",
     "error: RPC failed; HTTP 404 curl 22 The requested URL returned error: 404\n", true},
    {"host_404_not_found", "remote: 404 Not Found\n", true},
    {"bare_404_not_found", "404 Not Found\n", true},
    {"http_status_line", "< HTTP/1.1 404 Not Found\r\n", true},
    {"http2_status_line", "< HTTP/2 404\n", true},
    {"crlf_line_end", "remote: Repository not found.\r\n", true},
    {"among_other_lines", "warning: x\nremote: Repository not found.\nfatal: could not read\n",
     true},
    {"fragment_at_the_very_end", "Repository not found", true},
    {"404_inside_a_commit_id", "error: could not apply 9a404bc... change\n", false},
    {"404_inside_a_longer_number", "error: code 14049\n", false},
    {"commit_subject_with_404",
     "error: could not apply 1a2b3c4... Fix the 404 page\nCould not apply 1a2b3c4... Fix the 404 "
     "page\n",
     false},
    {"conflict_on_a_404_file",
     "CONFLICT (modify/delete): docs/404.html deleted in 1a2b3c4 (Fix the 404 page) and modified "
     "in HEAD.\n",
     false},
    {"listed_file_named_404_not_found", "error: untracked files:\n\t404 Not Found.md\n", false},
    {"file_named_404_not_found_at_line_start", "404 Not Found.md\n", false},
    {"subject_quoting_the_http_error",
     "Could not apply 1a2b3c4... The requested URL returned error: 404\n", false},
    {"subject_quoting_not_found", "error: could not apply 1a2b3c4... Repository not found page\n",
     false},
    {"subject_quoting_a_remote_line", "Could not apply 1a2b3c4... remote: Repository moved\n",
     false},
    {"another_http_status",
     "fatal: unable to access 'https://h/404/': The requested URL returned "
     "error: 403\n",
     false},
    {"longer_http_status",
     "fatal: unable to access 'https://h/r/': The requested URL returned error: 4040\n", false},
    {"lower_case_fragments_only", "fatal: repository not found\nremote: repository moved\n", false},
    {"upper_case_fragment", "REMOTE: REPOSITORY NOT FOUND\n", false},
    {"split_number", "error 40 4\n", false},
    {"ordinary_conflict", "CONFLICT (content): Merge conflict in notes.txt\n", false},
    {"empty", "", false},
    // git's own texts, on ssh and paths, smart HTTP and git daemon.
    {"ssh_or_path_not_a_repository",
     "fatal: '/srv/absent.git' does not appear to be a git repository\nfatal: Could not read from "
     "remote repository.\n\nPlease make sure you have the correct access rights\nand the "
     "repository exists.\n",
     true},
    {"removable_drive_not_plugged_in",
     "fatal: '/media/usb/notes.git' does not appear to be a git repository\r\n", true},
    {"clone_of_a_path_that_is_not_there",
     "fatal: repository '/media/usb/notes.git' does not exist\n", true},
    {"smart_http_not_found",
     "fatal: repository 'http://127.0.0.1:8080/git/absent.git/' not found\n", true},
    {"daemon_not_exported",
     "fatal: remote error: access denied or repository not exported: /absent.git\n", true},
    {"subject_quoting_not_a_repository",
     "error: could not apply 1a2b3c4... 'x' does not appear to be a git repository\n", false},
    {"path_named_like_the_text",
     "fatal: cannot stat 'repository 'x' not found': No such file or directory\n", false},
    {"not_exported_inside_a_subject",
     "error: could not apply 1a2b3c4... fatal: remote error: access denied or repository not "
     "exported\n",
     false},
    {"path_named_like_the_clone_text",
     "fatal: cannot stat 'repository 'x' does not exist': No such file or directory\n", false},
    {"unquoted_not_a_repository", "fatal: x does not appear to be a git repository\n", false},
};

// The empty fixture gives the suite its name and its parameter type; each row gets a fresh
// instance, so nothing carries over from one row to the next.
class MissingRemote : public ::testing::TestWithParam<MissingRemoteCase> {};

// The false rows matter as much as the true ones, since they hold near misses. "ERROR: Repository
// not found." counts, but the same words after "could not apply 1a2b3c4..." do not, because there
// they are a commit subject. A 404 must also stand as a whole number in the right place: 9a404bc,
// 14049 and a status of 4040 are all rejected. Letter case matters too, as the upper-case and
// lower-case rows show.
TEST_P(MissingRemote, MatchesOnlyWhatGitAndHostsPrint) {
  // Comparing with the row's flag, rather than using EXPECT_TRUE, lets one body serve both the
  // matching and the non-matching rows.
  EXPECT_EQ(qel::is_remote_missing(GetParam().stderr_text), GetParam().missing);
}

// The prefix, fixture, test and row names combine, for example
// Stderr/MissingRemote.MatchesOnlyWhatGitAndHostsPrint/http_404, which can be used as a filter.
// The lambda copies the name because GoogleTest wants a std::string, and string_view does not
// convert to one implicitly.
INSTANTIATE_TEST_SUITE_P(Stderr, MissingRemote, ::testing::ValuesIn(kMissingRemoteCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Carries the function under test along with its input, so several classifiers of the same
// signature share one table and one test body.
struct ClassifierCase {
  std::string_view name;
  // A plain function pointer keeps the row usable in a constexpr table. It must never be null, as
  // the test calls it without checking.
  bool (*classifier)(const qel::RunError&);
  std::string_view stderr_text;
  bool expected;
};

void PrintTo(const ClassifierCase& c, std::ostream* out) { *out << c.name; }

// Rows for a classifier come with at least one text it must accept and one it must refuse. For
// lost_push_race, "[remote rejected]" alone is not enough: a ref that "is at 1 but expected 2" is
// a lost race, while a declined pre-receive hook is not.
constexpr ClassifierCase kClassifierCases[] = {
    {"not_a_repository", qel::says_not_a_repository,
     "fatal: not a git repository (or any of the parent directories): .git\n", true},
    {"cannot_change_to", qel::says_not_a_repository, "fatal: cannot change to 'x': No such file\n",
     true},
    {"other_fatal_is_a_repository", qel::says_not_a_repository, "fatal: bad object HEAD\n", false},
    {"remote_ref_missing", qel::says_remote_branch_missing,
     "fatal: couldn't find remote ref refs/heads/main\n", true},
    {"fetch_refused_otherwise", qel::says_remote_branch_missing,
     "fatal: Could not read from remote repository.\n", false},
    {"clone_branch_missing", qel::says_clone_branch_missing,
     "warning: Could not find remote branch notes to clone.\n"
     "fatal: Remote branch notes not found in upstream origin\n",
     true},
    {"clone_refused_otherwise", qel::says_clone_branch_missing,
     "fatal: repository '/srv/x.git' does not exist\n", false},
    {"fetch_first", qel::lost_push_race,
     " ! [rejected]        HEAD -> main (fetch first)\nerror: failed to push some refs\n", true},
    {"non_fast_forward", qel::lost_push_race,
     " ! [rejected]        HEAD -> main (non-fast-forward)\n", true},
    {"remote_compare_and_swap", qel::lost_push_race,
     " ! [remote rejected] HEAD -> main (cannot lock ref 'refs/heads/main': is at 1 but expected "
     "2)\n",
     true},
    {"remote_rejected_by_a_hook", qel::lost_push_race,
     " ! [remote rejected] HEAD -> main (pre-receive hook declined)\n", false},
    {"nothing_said", qel::said_nothing, "", true},
    {"something_said", qel::said_nothing, "error: key does not contain a section\n", false},
};

class Classifier : public ::testing::TestWithParam<ClassifierCase> {};

// Runs three checks per row: the row's text wrapped as a nonzero exit, then a timeout and a
// cancellation, which must give false whatever the row expects.
TEST_P(Classifier, ReadsOnlyWhatGitSaysForIt) {
  const ClassifierCase& c = GetParam();
  // The text is copied into a std::string because Nonzero is built from an owning string here. The
  // temporary error lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(c.classifier(qel::Nonzero{std::string(c.stderr_text)}), c.expected);
  // Only git's own words count: the other failures say nothing of the kind.
  EXPECT_FALSE(c.classifier(qel::Timeout{}));
  // This weighs most on said_nothing: a cancelled run brings no stderr text here, yet it must not
  // be taken for a command that failed silently.
  EXPECT_FALSE(c.classifier(qel::Cancelled{}));
}

INSTANTIATE_TEST_SUITE_P(Stderr, Classifier, ::testing::ValuesIn(kClassifierCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct TroubleCase {
  std::string_view name;
  std::string_view stderr_text;
  // A single value, so a text that shows several signs has to settle on one. An unknown ssh host
  // also prints "Could not read from remote repository", yet the expected answer is HostKey.
  qel::RemoteTrouble trouble;
};

void PrintTo(const TroubleCase& c, std::ostream* out) { *out << c.name; }

// git 2.39's, curl's and OpenSSH's words for each trouble, as the transports
// print them against local servers.
constexpr TroubleCase kTroubleCases[] = {
    {"http_no_credentials",
     "fatal: could not read Username for 'http://127.0.0.1:18081': No such device or address\n",
     qel::RemoteTrouble::Auth},
    {"http_wrong_password",
     "remote: Unauthorized\nfatal: Authentication failed for 'http://127.0.0.1:1/git/n.git/'\n",
     qel::RemoteTrouble::Auth},
    {"http_forbidden",
     "fatal: unable to access 'http://h/n.git/': The requested URL returned error: 403\n",
     qel::RemoteTrouble::Auth},
    {"ssh_unknown_host",
     "No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict "
     "checking.\r\nHost key verification failed.\r\nfatal: Could not read from remote "
     "repository.\n",
     qel::RemoteTrouble::HostKey},
    {"ssh_changed_host_key",
     "@@@@@@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
     "Host key verification failed.\r\n",
     qel::RemoteTrouble::HostKey},
    {"ssh_key_refused",
     "git@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from remote "
     "repository.\n",
     qel::RemoteTrouble::Auth},
    {"ssh_permission_denied_line", "Permission denied (publickey,password).\r\n",
     qel::RemoteTrouble::Auth},
    {"http_refused",
     "fatal: unable to access 'http://127.0.0.1:1/n.git/': Failed to connect to 127.0.0.1 port 1 "
     "after 0 ms: Connection refused\n",
     qel::RemoteTrouble::Network},
    {"http_unresolved",
     "fatal: unable to access 'http://nohost.invalid/n.git/': Could not resolve host: "
     "nohost.invalid\n",
     qel::RemoteTrouble::Network},
    {"ssh_refused", "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n",
     qel::RemoteTrouble::Network},
    {"ssh_unresolved",
     "ssh: Could not resolve hostname nohost.invalid: Name or service not known\r\n",
     qel::RemoteTrouble::Network},
    {"daemon_refused",
     "fatal: unable to connect to 127.0.0.1:\n127.0.0.1[0: 127.0.0.1]: errno=Connection "
     "refused\n",
     qel::RemoteTrouble::Network},
    {"missing_wins", "fatal: repository 'http://h/x.git/' not found\n",
     qel::RemoteTrouble::Missing},
    {"progress_then_refused",
     "Receiving objects:  10% (1/10)\rfatal: unable to access 'http://h/': Connection refused\n",
     qel::RemoteTrouble::Network},
    // Words in a listing or a subject are nobody's trouble.
    {"subject_quoting_refused", "  Connection refused in the proxy (fix)\n",
     qel::RemoteTrouble::None},
    {"hint_only", "hint: Authentication failed for nothing\n", qel::RemoteTrouble::None},
    {"other_fatal", "fatal: bad object HEAD\n", qel::RemoteTrouble::None},
    {"empty", "", qel::RemoteTrouble::None},
};

class Trouble : public ::testing::TestWithParam<TroubleCase> {};

// Rows also pin down how lines are split. In progress_then_refused a bare carriage return ends the
// progress text, so the "fatal:" after it starts a line of its own and yields Network. Indented
// text and "hint:" lines yield None even when they contain the words of a real failure.
TEST_P(Trouble, ReadsTheLinesGitAndSshPrinted) {
  EXPECT_EQ(qel::remote_trouble(GetParam().stderr_text), GetParam().trouble);
}

INSTANTIATE_TEST_SUITE_P(Stderr, Trouble, ::testing::ValuesIn(kTroubleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FirstSaidLine, IsGitsOrSshsFirstWordOnTheFailure) {
  // The first "fatal:" line, not the hint-like text that follows it.
  EXPECT_EQ(qel::first_said_line("fatal: 'x' does not appear to be a git repository\nfatal: "
                                 "Could not read from remote repository.\n\nPlease make sure "
                                 "you have the correct access rights\nand the repository "
                                 "exists.\n"),
            "fatal: 'x' does not appear to be a git repository");
  // ssh's own line, with its CR, before git's "fatal:".
  EXPECT_EQ(qel::first_said_line("No ED25519 host key is known for x.\r\nHost key verification "
                                 "failed.\r\nfatal: Could not read from remote repository.\n"),
            "Host key verification failed.");
  // Carriage returns separate progress updates, so "error:" begins a new line here. The "remote:"
  // progress is passed over, and "error:" wins over the later "fatal:" because it comes first.
  EXPECT_EQ(qel::first_said_line("remote: Counting objects: 3\rReceiving objects: 5%\r"
                                 "error: RPC failed; curl 18\nfatal: early EOF\n"),
            "error: RPC failed; curl 18");
  // With nothing but hints the result is empty, so a caller has to be ready for a failure without
  // a line to show.
  EXPECT_EQ(qel::first_said_line("hint: a hint\nhint: another\n"), "");
  // Nothing tagged: the last line that is not a hint.
  EXPECT_EQ(qel::first_said_line("something odd\nhint: x\n"), "something odd");
}

TEST(LastSaidLine, IsGitsLastLineOtherThanItsHints) {
  // Reading from the end, the blank line and the hint are skipped, and the two trailing spaces
  // after "two" are trimmed from the result.
  EXPECT_EQ(qel::last_said_line("error: one\nfatal: two  \nhint: do this\n\n"), "fatal: two");
  EXPECT_EQ(qel::last_said_line("hint: only hints\n"), "");
  EXPECT_EQ(qel::last_said_line(""), "");
}

}  // namespace
