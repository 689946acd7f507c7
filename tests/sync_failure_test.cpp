// The names of the cycle's steps, refusals and phases, and a failure's debug form.
#include "common/sync_failure.h"

#include <gtest/gtest.h>
#include <qel/sync_failure.h>
#include <qel/sync_options.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/remote_host.h"
#include "support/scratch_env.h"

namespace {

using namespace std::chrono_literals;
using qel::testing::EnvGuard;

using qel::Refusal;
using qel::SyncPhase;
using qel::SyncStep;

// These strings are compared character for character, so rewording a name or the debug layout
// breaks this test and whatever relies on the old text.
TEST(SyncCycleNames, AreStableAndDebugFormShowsEverything) {
  EXPECT_EQ(qel::to_string(SyncStep::Push), "push");
  EXPECT_EQ(qel::to_string(Refusal::NotOnBranch), "not-on-branch");
  EXPECT_EQ(qel::to_string(SyncPhase::Rebasing), "rebasing");
  const qel::SyncFailure failure{.step = SyncStep::Fetch,
                                 .refusal = std::nullopt,
                                 .git = qel::Nonzero{"fatal: x\n"},
                                 .message = "git fetch: fatal: x"};
  // The absent refusal is left out of the text altogether instead of being printed as empty. The
  // raw string holds a backslash followed by n, so the newline in stderr has to come out escaped,
  // which keeps the form on one line.
  EXPECT_EQ(
      qel::debug_form(failure),
      R"(SyncFailure { step: fetch, git: Nonzero { stderr: "fatal: x\n" }, message: "git fetch: fatal: x" })");
}

// The opposite case: a failure built by refusal() carries the step "refused" and the refusal's
// name, and no git part is printed.
TEST(SyncFailureDebugForm, NamesTheRefusal) {
  EXPECT_EQ(
      qel::debug_form(qel::refusal(Refusal::InvalidUrl, "'-x' is not a repository URL")),
      R"(SyncFailure { step: refused, refusal: invalid-url, message: "'-x' is not a repository URL" })");
}

// One row feeds step, error and url into git_failure; message is the whole expected text, not a
// fragment. The views point at string literals, so they outlive the table.
struct RemoteFailureCase {
  std::string_view name;
  SyncStep step;
  qel::GitError error;
  std::string_view url;
  std::string_view message;
  std::string_view kind;  // remote_failure_kind
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const RemoteFailureCase& c, std::ostream* out) { *out << c.name; }

// The rows pin which line of stderr is quoted and how details are shortened. For unknown_host_key
// the middle line wins, losing its full stop and carriage return, and the advice turns port 2222
// into "-p 2222" without the user name. Idle limits print in seconds, so 500ms reads "0.5 s".
const RemoteFailureCase kRemoteFailures[] = {
    {"first_fatal_line_not_the_hint", SyncStep::Fetch,
     qel::Nonzero{"fatal: '/srv/x.git' does not appear to be a git repository\nfatal: Could not "
                  "read from remote repository.\n\nPlease make sure you have the correct access "
                  "rights\nand the repository exists.\n"},
     "/srv/x.git", "git fetch: fatal: '/srv/x.git' does not appear to be a git repository", ""},
    {"no_credentials", SyncStep::Fetch,
     qel::Nonzero{"fatal: could not read Username for 'http://h:8080': No such device or "
                  "address\n"},
     "http://h:8080/x.git",
     "git fetch: fatal: could not read Username for 'http://h:8080': No such device or address; "
     "qel never prompts: configure a credential helper (git config credential.helper ...) or an "
     "ssh key",
     "auth"},
    {"unknown_host_key", SyncStep::Push,
     qel::Nonzero{"No ED25519 host key is known for [h]:2222.\r\nHost key verification "
                  "failed.\r\nfatal: Could not read from remote repository.\n"},
     "ssh://git@h:2222/x.git",
     "git fetch: Host key verification failed: connect once with ssh -p 2222 h to accept its key",
     "auth"},
    {"refused", SyncStep::Fetch,
     qel::Nonzero{"ssh: connect to host h port 22: Connection refused\r\n"}, "git@h:x.git",
     "git fetch: ssh: connect to host h port 22: Connection refused; check the network and that h "
     "is up",
     "network"},
    {"silent_host", SyncStep::Fetch, qel::Timeout{.no_progress = true, .idle = 60s},
     "git://h:9418/x.git", "git fetch: no answer from h:9418 for 60 s", "network"},
    {"silent_host_short_limit", SyncStep::Push, qel::Timeout{.no_progress = true, .idle = 500ms},
     "http://[::1]:81/x.git", "git fetch: no answer from ::1:81 for 0.5 s", "network"},
    {"out_of_time", SyncStep::Fetch, qel::Timeout{}, "http://h/x.git", "git fetch: out of time",
     ""},
    // Only a transfer's failure is read for the remote's trouble.
    {"rebase_quoting_the_words", SyncStep::Rebase,
     qel::Nonzero{"error: could not apply 1a2b3c4... Connection refused\n"}, "http://h/x.git",
     "git fetch: error: could not apply 1a2b3c4... Connection refused", ""},
};

class RemoteFailure : public ::testing::TestWithParam<RemoteFailureCase> {};

TEST_P(RemoteFailure, SaysWhatGitSaidAndWhatToDo) {
  const RemoteFailureCase& c = GetParam();
  // A user's prompt program would change the silent host's message.
  const EnvGuard git_askpass("GIT_ASKPASS", std::nullopt);
  // Git falls back to SSH_ASKPASS when GIT_ASKPASS is unset, so both are cleared. The guards are
  // named objects so that they last until the end of the test.
  const EnvGuard ssh_askpass("SSH_ASKPASS", std::nullopt);
  // The label is "git fetch" for each row, even Push and Rebase ones, so the step affects only how
  // the error is read, not the prefix.
  const qel::SyncFailure failure =
      qel::git_failure(c.step, c.error, "git fetch", qel::remote_host(c.url));
  EXPECT_EQ(failure.message, c.message);
  EXPECT_EQ(qel::remote_failure_kind(failure), c.kind);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a new row's name must follow suit.
INSTANTIATE_TEST_SUITE_P(Messages, RemoteFailure, ::testing::ValuesIn(kRemoteFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RemoteFailure, NamesTheCredentialPromptThatWasWaitedOn) {
  // With the same 60 s timeout as the silent_host row, setting this variable replaces the host in
  // the message with the prompt program.
  const EnvGuard git_askpass("GIT_ASKPASS", "/usr/bin/my-askpass");
  const qel::SyncFailure failure =
      qel::git_failure(SyncStep::Fetch, qel::Timeout{.no_progress = true, .idle = 60s}, "git fetch",
                       qel::remote_host("https://h/x.git"));
  EXPECT_EQ(failure.message,
            "git fetch: no answer for 60 s: waited on the credential prompt "
            "(GIT_ASKPASS=/usr/bin/my-askpass)");
}

TEST(RemoteHost, ReadsEachFormOfUrl) {
  // The bar keeps the two parts apart: "h|" is a host without a port, and "|" means no host was
  // found.
  const auto shown = [](std::string_view url) {
    const qel::RemoteHost host = qel::remote_host(url);
    return host.host + "|" + host.port;
  };
  EXPECT_EQ(shown("https://user:pw@example.org:8443/a/b.git"), "example.org|8443");
  // The brackets are dropped, and the colons inside them do not start a port.
  EXPECT_EQ(shown("ssh://git@[2001:db8::1]:22/x.git"), "2001:db8::1|22");
  EXPECT_EQ(shown("git://h/x.git"), "h|");
  // In the scp-like form the text after the colon is a path, so no port is reported.
  EXPECT_EQ(shown("git@github.com:a/b.git"), "github.com|");
  EXPECT_EQ(shown("/srv/x.git"), "|");
  // A drive letter must not be taken for a one-letter host.
  EXPECT_EQ(shown("C:\\repos\\x.git"), "|");
  EXPECT_EQ(shown("file:///srv/x.git"), "|");
  // A slash before the first colon makes this a local path, not host "./a".
  EXPECT_EQ(shown("./a:b"), "|");
}

// Only a transport that may run ssh is worth asking git for the user's ssh command.
TEST(RemoteHost, TellsWhichUrlsMayUseSsh) {
  // Besides the plain ssh forms, ext:: runs a command of the URL's choosing and an unknown scheme
  // is left to a helper, so both count as possible ssh.
  for (const std::string_view url : {"ssh://h/x.git", "git+ssh://h/x.git", "git@h:x.git",
                                     "host:x.git", "ext::ssh h %S x", "other://h/x.git"}) {
    EXPECT_TRUE(qel::may_use_ssh(url)) << url;
  }
  for (const std::string_view url :
       {"/srv/x.git", "C:\\repos\\x.git", "file:///srv/x.git", "http://h/x.git", "https://h/x.git",
        "git://h/x.git", "./a:b", "x.git"}) {
    EXPECT_FALSE(qel::may_use_ssh(url)) << url;
  }
}

}  // namespace
