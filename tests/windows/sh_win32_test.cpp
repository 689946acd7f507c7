// The tests' sh.exe: the one simple command it runs, and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "sh_words.h"
#include "support/fake_git.h"
#include "support/limits.h"

namespace {

using qel::testing::sh_words;

struct WordsCase {
  std::string name;
  std::string line;
  std::vector<std::string> positional;
  std::vector<std::string> words;
};

// Found by argument-dependent lookup, so it has to stay in the same namespace as WordsCase.
void PrintTo(const WordsCase& c, std::ostream* out) { *out << c.name; }

const std::vector<WordsCase> kWordsCases = {
    {"upload_pack_as_git_writes_it",
     "git-upload-pack '/tmp/a b/remote.git'",
     {},
     {"git-upload-pack", "/tmp/a b/remote.git"}},
    {"quote_in_a_quoted_path",
     R"(git-receive-pack 'it'\''s.git')",
     {},
     {"git-receive-pack", "it's.git"}},
    {"windows_path_in_single_quotes",
     R"(git-upload-pack 'C:\work\r.git')",
     {},
     {"git-upload-pack", R"(C:\work\r.git)"}},
    {"double_quotes_and_their_escapes", R"(a "b \"c\" \\ \d" e)", {}, {"a", R"(b "c" \ \d)", "e"}},
    {"all_positional_parameters",
     "git-upload-pack \"$@\"",
     {"x y", "", "z"},
     {"git-upload-pack", "x y", "", "z"}},
    {"no_positional_parameters", "cmd \"$@\"", {}, {"cmd"}},
    {"blanks_and_tabs_between_words", " \t a\t\tb  ", {}, {"a", "b"}},
    {"empty_quotes_are_a_word", "a '' \"\"", {}, {"a", "", ""}},
    {"joined_quoted_parts", "a'b'\"c\"d", {}, {"abcd"}},
    {"equals_after_the_command", "git --upload-pack=x", {}, {"git", "--upload-pack=x"}},
};

class ShWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ShWords, SplitsOneSimpleCommand) {
  const WordsCase& c = GetParam();
  const auto words = sh_words(c.line, c.positional);
  // Asserted because the next line dereferences the result; the refusal's reason is printed on
  // failure.
  ASSERT_TRUE(words.has_value()) << words.error();
  EXPECT_EQ(*words, c.words);
}

INSTANTIATE_TEST_SUITE_P(Lines, ShWords, ::testing::ValuesIn(kWordsCases),
                         [](const auto& row) { return row.param.name; });

struct RefusedCase {
  std::string name;
  std::string line;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Some rows differ from an accepted line by position alone. "X=1 a" is refused because no word is
// complete when the = is met, while git --upload-pack=x passes. In x"$@" a word has already begun,
// so the parameters are not inserted and the $ is refused as in any double quotes.
const std::vector<RefusedCase> kRefusedCases = {
    {"empty", ""},
    {"blank", " \t "},
    {"pipe", "git-upload-pack x | cat"},
    {"list", "a; b"},
    {"and_list", "a && b"},
    {"redirection", "a > out"},
    {"variable", "a $HOME"},
    {"variable_in_double_quotes", "a \"$HOME\""},
    {"positional_inside_a_word", "a x\"$@\""},
    {"command_substitution", "a `b`"},
    {"subshell", "(a)"},
    {"pattern", "a *.git"},
    {"comment", "a # b"},
    {"tilde", "a ~/r.git"},
    {"assignment_first", "X=1 a"},
    {"line_end", "a\nb"},
    {"unterminated_single_quote", "a 'b"},
    {"unterminated_double_quote", "a \"b"},
    {"backslash_at_the_end", "a \\"},
};

class ShRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ShRefuses, AnythingButASimpleCommand) {
  const auto words = sh_words(GetParam().line, {});
  // If a line is wrongly accepted, the failure prints the words it was split into.
  EXPECT_FALSE(words.has_value()) << ::testing::PrintToString(
      words.value_or(std::vector<std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(Lines, ShRefuses, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& row) { return row.param.name; });

// sh.exe itself, starting the fake git from PATH.
class ShExe : public qel::testing::FakeGitTest {
 protected:
  struct Result {
    // -1 stays in place when sh.exe could not be started or waited for, and matches neither the 3
    // nor the 127 that the tests expect.
    int code = -1;
    std::string out;
    std::string err;
  };

  static Result sh(std::vector<std::string> args) {
    qel::platform::ProcessSpec spec;
    spec.program = QEL_TEST_SH;
    spec.args = std::move(args);
    auto child = qel::platform::Process::spawn(spec);
    if (!child) {
      ADD_FAILURE() << "cannot start sh.exe: " << child.error().message();
      return {};
    }
    // Both pipes are drained before the wait, so a child with much output cannot block on a full
    // pipe.
    auto outputs = child->read_outputs(qel::testing::kOutputGrace);
    auto status = child->wait();
    if (!status) {
      ADD_FAILURE() << "cannot wait for sh.exe: " << status.error().message();
      return {};
    }
    child->reap();
    return {status->code, std::move(outputs.stdout_bytes), std::move(outputs.stderr_bytes)};
  }
};

TEST_F(ShExe, RunsTheCommandWithItsWordsAndReturnsItsStatus) {
  fake("MODE", "argv");
  fake("EXIT", "3");
  // "git" after the command line is $0 and must not show up in "$@", which starts at "x y". The
  // blanks, backslashes and quotes cross two command lines, from here to sh.exe and from there to
  // git, so both have to quote correctly.
  const auto result = sh({"-c", "git upload-pack 'C:\\a b\\r.git' \"$@\"", "git", "x y", "\"q\""});
  EXPECT_EQ(result.code, 3) << result.err;
  EXPECT_EQ(result.out, "upload-pack\nC:\\a b\\r.git\nx y\n\"q\"\n");
}

TEST_F(ShExe, RefusesWithStatus127AndRunsNothing) {
  const auto log = scratch_.path() / "calls.log";
  fake("LOG", log.string());
  // The rows are a line that is no simple command, a program that does not exist, an empty
  // command, an option other than -c, and -c without a command line. The first begins with a git
  // call that could run, so it shows that the whole line is checked before anything starts.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "git status | cat"},
                                               {"-c", "no-such-program x"},
                                               {"-c", ""},
                                               {"-e", "git status"},
                                               {"-c"}}) {
    const auto result = sh(args);
    EXPECT_EQ(result.code, 127) << ::testing::PrintToString(args);
    // The prefix shows that the message came from sh.exe itself and not from a program it started.
    EXPECT_TRUE(result.err.starts_with("sh: ")) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(log)) << "a refused command ran git";
}

}  // namespace
