// The readings of git's standard error.
#include "common/git_text.h"

#include <gtest/gtest.h>
#include <qel/git_text.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

struct MissingRemoteCase {
  std::string_view name;
  std::string_view stderr_text;
  bool missing;
};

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
};

class MissingRemote : public ::testing::TestWithParam<MissingRemoteCase> {};

TEST_P(MissingRemote, MatchesOnlyWhatGitAndHostsPrint) {
  EXPECT_EQ(qel::is_remote_missing(GetParam().stderr_text), GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(Stderr, MissingRemote, ::testing::ValuesIn(kMissingRemoteCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct ClassifierCase {
  std::string_view name;
  bool (*classifier)(const qel::RunError&);
  std::string_view stderr_text;
  bool expected;
};

void PrintTo(const ClassifierCase& c, std::ostream* out) { *out << c.name; }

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

TEST_P(Classifier, ReadsOnlyWhatGitSaysForIt) {
  const ClassifierCase& c = GetParam();
  EXPECT_EQ(c.classifier(qel::Nonzero{std::string(c.stderr_text)}), c.expected);
  // Only git's own words count: the other failures say nothing of the kind.
  EXPECT_FALSE(c.classifier(qel::Timeout{}));
  EXPECT_FALSE(c.classifier(qel::Cancelled{}));
}

INSTANTIATE_TEST_SUITE_P(Stderr, Classifier, ::testing::ValuesIn(kClassifierCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LastSaidLine, IsGitsLastLineOtherThanItsHints) {
  EXPECT_EQ(qel::last_said_line("error: one\nfatal: two  \nhint: do this\n\n"), "fatal: two");
  EXPECT_EQ(qel::last_said_line("hint: only hints\n"), "");
  EXPECT_EQ(qel::last_said_line(""), "");
}

}  // namespace
