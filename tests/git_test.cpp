#include <gtest/gtest.h>
#include <qel/git.h>
#include <qel/stop_token.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/git_run.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/fake_git.h"

#if defined(_WIN32)
#include "support/windows_h.h"
#else
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif  // defined(_WIN32)

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

// By default a run that the limit ends returns within 3 s past it (1 s from
// SIGTERM to SIGKILL, then 2 s of draining); the margin absorbs a loaded
// machine, so the bounds below catch a hang, not a slow run.
constexpr auto kGrace = 3s;
constexpr auto kMargin = 5s;

std::string hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

/// What a run came back with, as one comparable line.
std::string describe(const std::expected<std::string, qel::GitError>& result) {
  return result ? "ok " + qel::quoted(*result) : qel::debug_form(result.error());
}

/// As above for a run that a stop request may end: "Cancelled" when it did.
std::string describe(const std::expected<std::string, qel::RunError>& result) {
  if (result) return "ok " + qel::quoted(*result);
  const auto git = qel::git_error(result.error());
  return git ? qel::debug_form(*git) : "Cancelled";
}

std::expected<std::string, qel::GitError> run(
    std::vector<std::string> args, std::chrono::nanoseconds limit = 60s,
    std::optional<std::string_view> stdin_text = std::nullopt) {
  return qel::run_git(args, stdin_text, limit);
}

std::expected<std::string, qel::RunError> run_bounded(std::vector<std::string> args,
                                                      std::chrono::nanoseconds limit,
                                                      const qel::GitRunBounds& bounds) {
  return qel::run_git_stoppable(args, std::nullopt, limit, qel::StopToken{}, bounds);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

using GitRunner = qel::testing::FakeGitTest;

// ---- outcomes by status and output -------------------------------------------

struct OutcomeCase {
  std::string_view name;
  std::string_view stdout_bytes;
  std::string_view stderr_bytes;
  int exit_code;
  std::string expected;  // describe() of the result
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class GitOutcome : public GitRunner, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(GitOutcome, ClassifiesStatusAndDecodesOutput) {
  const OutcomeCase& c = GetParam();
  fake("STDOUT_HEX", hex(c.stdout_bytes));
  fake("STDERR_HEX", hex(c.stderr_bytes));
  fake("EXIT", std::to_string(c.exit_code));
  EXPECT_EQ(describe(run({"status"})), c.expected);
}

const OutcomeCase kOutcomeCases[] = {
    {"WordAndLineEnd", "main\n", "", 0, R"(ok "main")"},
    {"WhiteSpaceOnly", " \t\r\n\xC2\xA0\xE3\x80\x80\n", "", 0, R"(ok "")"},
    {"Empty", "", "", 0, R"(ok "")"},
    {"InnerWhiteSpaceKept", "  a \n b \r\n", "", 0, R"(ok "a \n b")"},
    {"UnicodeWhiteSpaceTrimmed", "\xE2\x80\x83x\xE2\x80\xA8", "", 0, R"(ok "x")"},
    {"StderrIgnoredOnSuccess", "abc1234\n", "warning: x\n", 0, R"(ok "abc1234")"},
    {"InvalidUtf8InStdout", "ok\xFF\xE2\x82\n\xF0\x80\x80", "", 0,
     "ok \"ok\xEF\xBF\xBD\xEF\xBF\xBD\\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"NonzeroKeepsStderrUntrimmed", "", "  fatal: bad\n", 1,
     R"(Nonzero { stderr: "  fatal: bad\n" })"},
    {"NonzeroWithEmptyStderr", "", "", 1, R"(Nonzero { stderr: "" })"},
    {"NonzeroDropsStdout", "partial output\n", "error: x\n", 128,
     R"(Nonzero { stderr: "error: x\n" })"},
    {"InvalidUtf8InStderr", "", "\xED\xA0\x80!\xC0\n", 2,
     "Nonzero { stderr: \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\xEF\xBF\xBD\\n\" }"},
    {"HighExitStatus", "", "x", 255, R"(Nonzero { stderr: "x" })"},
};

INSTANTIATE_TEST_SUITE_P(Git, GitOutcome, testing::ValuesIn(kOutcomeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- arguments and standard input --------------------------------------------

TEST_F(GitRunner, PassesEachArgumentUnchanged) {
  fake("MODE", "argv-nul");
  const std::vector<std::string> args = {
      "-C",        "/tmp/dir with spaces",
      "rebase",    "-X",
      "theirs",    "origin/main",
      "",          " lead",
      "trail ",    "a\nb",
      "tab\there", R"("quoted" 'single' \back)",
      "$HOME",     "*",
      "; echo x",  "caf\xC3\xA9",
      "-",
  };
  std::string expected;
  for (const std::string& arg : args) expected += arg + '\0';
  const auto result = run(args);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(*result, expected);
}

TEST_F(GitRunner, FeedsStandardInputText) {
  fake("MODE", "stdin");
  EXPECT_EQ(describe(run({"hash-object"}, 60s, "line one\nline two\n")),
            R"(ok "line one\nline two")");
}

TEST_F(GitRunner, StandardInputIsEmptyWhenNoTextIsGiven) {
  fake("MODE", "stdin");
  EXPECT_EQ(describe(run({"hash-object"})), R"(ok "")");
}

TEST_F(GitRunner, EchoOfLargeInputDoesNotDeadlock) {
  // The fake answers while it reads: both sides' pipes fill unless the runner
  // drains the output while it is still writing the input.
  fake("MODE", "stdin");
  std::string text;
  for (int i = 0; text.size() < 8u << 20; ++i) text += "line " + std::to_string(i) + "\n";
  const auto result = run({"cat-file"}, 120s, text);
  ASSERT_TRUE(result) << describe(result).substr(0, 200);
  EXPECT_EQ(*result + "\n", text);
}

TEST_F(GitRunner, InputThatGitNeverReadsIsDropped) {
  // git exits without reading; the write then fails with a broken pipe, which
  // must neither end this process nor fail the run.
  fake("STDOUT", "done\n");
  EXPECT_EQ(describe(run({"status"}, 60s, std::string(8u << 20, 'x'))), R"(ok "done")");
  EXPECT_EQ(describe(run({"status"}, 60s, "short")), R"(ok "done")");
}

// ---- start failures ------------------------------------------------------------

TEST_F(GitRunner, SpawnFailedWithoutGitOnPath) {
  set("PATH", scratch_.path().string());
  EXPECT_EQ(describe(run({"--version"})), "SpawnFailed");
}

TEST_F(GitRunner, SpawnFailedWhenGitIsNotExecutable) {
  std::ofstream(scratch_.path() / "git") << "#!/bin/sh\necho hi\n";
  std::filesystem::permissions(scratch_.path() / "git", std::filesystem::perms::owner_read);
  set("PATH", scratch_.path().string());
  EXPECT_EQ(describe(run({"--version"})), "SpawnFailed");
}

// ---- large output ----------------------------------------------------------------

struct FloodCase {
  std::string_view name;
  int exit_code;
  char fill;  // the byte the kept stream is made of
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class GitFlood : public GitRunner, public testing::WithParamInterface<FloodCase> {};

TEST_P(GitFlood, ReadsTensOfMebibytesOnBothStreams) {
  constexpr int kMib = 24;
  fake("MODE", "flood");
  fake("FLOOD_MIB", std::to_string(kMib));
  fake("EXIT", std::to_string(GetParam().exit_code));
  const auto result = run({"log"}, 300s);
  const std::string* kept = nullptr;
  if (GetParam().exit_code == 0) {
    ASSERT_TRUE(result) << describe(result).substr(0, 200);
    kept = &*result;
  } else {
    ASSERT_FALSE(result);
    const auto* nonzero = std::get_if<qel::Nonzero>(&result.error());
    ASSERT_NE(nonzero, nullptr) << qel::debug_form(result.error()).substr(0, 200);
    kept = &nonzero->stderr_text;
  }
  EXPECT_EQ(kept->size(), static_cast<std::size_t>(kMib) << 20);
  EXPECT_EQ(kept->find_first_not_of(GetParam().fill), std::string::npos);
}

const FloodCase kFloodCases[] = {{"SuccessKeepsStdout", 0, 'o'}, {"NonzeroKeepsStderr", 1, 'e'}};

INSTANTIATE_TEST_SUITE_P(Git, GitFlood, testing::ValuesIn(kFloodCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- concurrency -------------------------------------------------------------------

TEST_F(GitRunner, ConcurrentCallsEachGetTheirOwnOutput) {
  fake("MODE", "argv");
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 12;
  std::vector<std::vector<std::string>> wrong(kThreads);  // one list per thread
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string token = "call-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string got = describe(run({"rev-parse", token}, 120s));
        std::string expected = "ok ";
        expected += qel::quoted("rev-parse\n" + token);
        if (got != expected) wrong[t].push_back(got);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& list : wrong)
    EXPECT_TRUE(list.empty()) << list.front();  // what one call got instead of its own token
}

// ---- time limit ----------------------------------------------------------------------

TEST_F(GitRunner, HugeLimitMeansNoDeadline) {
  fake("STDOUT", "fine\n");
  EXPECT_EQ(describe(run({"status"}, std::chrono::nanoseconds::max())), R"(ok "fine")");
}

TEST_F(GitRunner, ZeroLimitTimesOutAtOnce) {
  fake("SLEEP_MS", "30000");
  const auto start = Clock::now();
  EXPECT_EQ(describe(run({"fetch"}, 0s)), "Timeout");
  EXPECT_LT(Clock::now() - start, kGrace + kMargin);
}

// ---- the idle limit of a transfer ---------------------------------------------

TEST_F(GitRunner, IdleLimitEndsARunThatSaysNothing) {
  fake("SLEEP_MS", "60000");
  const auto start = Clock::now();
  EXPECT_EQ(describe(run_bounded({"fetch"}, 600s, {.idle = 300ms})),
            "Timeout { no_progress_ms: 300 }");
  EXPECT_LT(Clock::now() - start, 300ms + kGrace + kMargin);
}

// Progress is any byte: a run that writes a little at a steady pace runs on
// well past its idle limit, until its own end or its overall limit.
TEST_F(GitRunner, SteadyOutputOutlastsTheIdleLimit) {
  fake("MODE", "drip");
  fake("DRIP_MS", "250");
  fake("DRIP_COUNT", "14");
  const auto start = Clock::now();
  EXPECT_EQ(describe(run_bounded({"fetch"}, 600s, {.idle = 2s})), R"(ok "")");
  EXPECT_GE(Clock::now() - start, 3s);
  fake("DRIP_COUNT", "400");
  EXPECT_EQ(describe(run_bounded({"fetch"}, 1s, {.idle = 2s})), "Timeout");
}

struct TimeoutCase {
  std::string_view name;
  std::string_view mode;  // FAKE_GIT_MODE
  std::string_view exit_code;
  bool ignore_term;                      // git (and its helpers) ignore SIGTERM
  std::chrono::milliseconds term_grace;  // injected; the drain is 500 ms
  std::chrono::milliseconds least_past_limit;
  std::chrono::milliseconds most_past_limit;  // before the margin
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class GitTimeout : public GitRunner, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(GitTimeout, ReturnsTimeoutWithinLimitGraceAndDrain) {
  const TimeoutCase& c = GetParam();
  fake("MODE", std::string(c.mode));
  fake("SLEEP_MS", "30000");
  fake("EXIT", std::string(c.exit_code));
  fake("STDOUT", "some output\n");
  fake("HOLD_MS", "30000");
  if (c.ignore_term) fake("IGNORE_TERM", "1");
  constexpr auto kLimit = 1s;
  const auto start = Clock::now();
  const auto result = run_bounded({"fetch", "origin", "main"}, kLimit,
                                  {.term_grace = c.term_grace, .drain = 500ms});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(describe(result), "Timeout");
  EXPECT_GE(elapsed, kLimit + c.least_past_limit);
  EXPECT_LT(elapsed, kLimit + c.most_past_limit + kMargin);
}

const TimeoutCase kTimeoutCases[] = {
    // Ended by the watchdog: the exit status is a signal's, not Nonzero. git
    // ends on the polite request at once, so the long grace is not waited out.
    {"StillRunning", "", "0", false, 30s, 0ms, 0ms},
#if !defined(_WIN32)
    // A descendant that left the group survives and keeps the pipes: the
    // drain bounds the wait for it.
    {"EscapedDescendantWhileRunning", "orphan", "1", false, 30s, 0ms, 500ms},
    // A git that ignores the request is killed when the grace is over.
    {"IgnoresTermUntilKilled", "", "0", true, 700ms, 700ms, 700ms},
    // The whole bound: the grace, then the drain for an escaped descendant.
    {"IgnoresTermAndHasAnEscapedDescendant", "orphan", "0", true, 700ms, 700ms, 1200ms},
#endif  // !defined(_WIN32)
};

INSTANTIATE_TEST_SUITE_P(Git, GitTimeout, testing::ValuesIn(kTimeoutCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- helpers that outlive git ----------------------------------------------------------

struct DaemonCase {
  std::string_view name;
  std::string_view mode;  // FAKE_GIT_MODE: where the helper lives
  std::string_view exit_code;
  std::string expected;  // describe() of the result
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class GitDaemon : public GitRunner, public testing::WithParamInterface<DaemonCase> {};

TEST_P(GitDaemon, GitsOwnStatusDecidesOnceItHasEnded) {
  // git has ended, but a helper it started (a credential cache daemon, say)
  // keeps its output open: the runner drains for the bound, then classifies.
  const DaemonCase& c = GetParam();
  fake("MODE", std::string(c.mode));
  fake("HOLD_MS", "30000");
  fake("STDOUT", "some output\n");
  fake("STDERR", "fatal: no\n");
  fake("EXIT", std::string(c.exit_code));
  const auto start = Clock::now();
  const auto result = run_bounded({"fetch"}, 10s, {.drain = 300ms});
  EXPECT_EQ(describe(result), c.expected);
  EXPECT_LT(Clock::now() - start, kMargin);
}

const DaemonCase kDaemonCases[] = {
    {"HelperInGitsGroup", "group-child", "0", R"(ok "some output")"},
    {"HelperOutsideGitsGroup", "orphan", "0", R"(ok "some output")"},
    {"HelperAfterAFailure", "orphan", "1", R"(Nonzero { stderr: "fatal: no\n" })"},
};

INSTANTIATE_TEST_SUITE_P(Git, GitDaemon, testing::ValuesIn(kDaemonCases),
                         [](const auto& row) { return std::string(row.param.name); });

#if !defined(_WIN32)
// ---- what git inherits -------------------------------------------------------------------

TEST_F(GitRunner, HostDescriptorsWithoutCloseOnExecStayOutOfGit) {
  // As a host's socket or another library's pipe may be: inherited, git or a
  // daemon it leaves running would hold it open after the host closed it.
  int host[2];
  ASSERT_EQ(::pipe(host), 0);
  fake("MODE", "fds");
  const auto result = run({"status"});
  ::close(host[0]);
  ::close(host[1]);
  EXPECT_EQ(describe(result), R"(ok "")");
}
#endif  // !defined(_WIN32)

// git speaks English to the engine, which reads its texts, and never prompts.
TEST_F(GitRunner, ChildEnvironmentHasTheCLocaleAndNoPrompt) {
  set("LANGUAGE", "de");
  set("LC_ALL", "de_DE.UTF-8");
  set("GIT_TERMINAL_PROMPT", "1");
  fake("MODE", "env");
  const auto result = run({"status"});
  ASSERT_TRUE(result) << describe(result);
  std::vector<std::string> seen;
  for (const std::string& line : lines_of(*result)) {
    const std::string name = line.substr(0, line.find('=', 1));
    if (name == "LANGUAGE" || name == "LC_ALL" || name == "GIT_TERMINAL_PROMPT") {
      seen.push_back(line);
    }
  }
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "LC_ALL=C"}));
  EXPECT_EQ(qel::platform::get_env("LANGUAGE"), "de");
}

TEST_F(GitRunner, ChildEnvironmentLacksOnlyTheRepositoryVariables) {
  for (const std::string_view name : qel::repository_local_env()) {
    std::string spelled(name);
#if defined(_WIN32)
    // Windows names ignore case: the host may spell them as it likes.
    for (char& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif  // defined(_WIN32)
    set(spelled, "/elsewhere");
  }
  set("QEL_TEST_KEPT", "kept = as it is");
  fake("MODE", "env");
  const auto result = run({"status"});
  ASSERT_TRUE(result) << describe(result);
  bool kept = false;
  for (const std::string& line : lines_of(*result)) {
    std::string name = line.substr(0, line.find('=', 1));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::ranges::count(qel::repository_local_env(), name), 0) << line;
    kept = kept || line == "QEL_TEST_KEPT=kept = as it is";
  }
  EXPECT_TRUE(kept) << *result;
  // Our own environment is as the host left it.
  EXPECT_EQ(qel::platform::get_env("GIT_DIR"), "/elsewhere");
}

#if defined(_WIN32)
using pid_t = unsigned long;

// Starting a process under wine takes a good part of a second on a loaded
// machine, and the fake must have started its descendant before the limit.
constexpr auto kDescendantLimit = 5s;

/// Whether the process `pid` ends within `bound`; one that is gone already counts.
bool ends_within(pid_t pid, std::chrono::seconds bound) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended =
      ::WaitForSingleObject(process, static_cast<DWORD>(bound.count() * 1000)) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}
#else
constexpr auto kDescendantLimit = 1s;

/// Whether `pid` names a live process (a zombie counts as ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return ::kill(pid, 0) == 0;  // no /proc: a zombie counts as alive here
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

bool ends_within(pid_t pid, std::chrono::seconds bound) {
  const auto until = Clock::now() + bound;
  while (alive(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}
#endif  // defined(_WIN32)

#if !defined(_WIN32)  // on Windows the process handle keeps the status until it is closed
/// Ignores SIGCHLD for its lifetime; the system then reaps ended children itself.
class IgnoredSigchld {
 public:
  IgnoredSigchld() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &old_);
  }
  IgnoredSigchld(const IgnoredSigchld&) = delete;
  IgnoredSigchld& operator=(const IgnoredSigchld&) = delete;
  ~IgnoredSigchld() { ::sigaction(SIGCHLD, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST_F(GitRunner, IoWhenTheExitStatusIsLost) {
  fake("STDOUT", "fine\n");
  std::expected<std::string, qel::GitError> result;
  {
    const IgnoredSigchld ignored;
    result = run({"status"});
  }
  EXPECT_EQ(describe(result), R"(Io(Os { code: 10, message: "No child processes" }))");
}
#endif  // !defined(_WIN32)

TEST_F(GitRunner, TimeoutKillsTheWholeProcessGroup) {
  const auto pid_file = scratch_.path() / "pid";
  fake("MODE", "group-child");
  fake("HOLD_MS", "60000");
  fake("SLEEP_MS", "60000");
  fake("PID_FILE", pid_file.string());
  EXPECT_EQ(describe(run({"fetch"}, kDescendantLimit)), "Timeout");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 10s)) << "the helper that git started outlived the time-out";
}

TEST_F(GitRunner, EscapedDescendantEndsOnceTheRunnerStopsListening) {
  // Not the runner's doing, but it shows that the runner closed its ends of the
  // pipes after the grace instead of leaving them to the descendant.
  const auto pid_file = scratch_.path() / "pid";
  fake("MODE", "orphan");
  fake("HOLD_MS", "60000");
  fake("PID_FILE", pid_file.string());
#if defined(_WIN32)
  // The limit there is longer than the drain that follows git's end: git's
  // own status decides.
  EXPECT_EQ(describe(run({"fetch"}, kDescendantLimit)), R"(ok "")");
#else
  // The limit expires during the drain that follows git's end.
  EXPECT_EQ(describe(run({"fetch"}, kDescendantLimit)), "Timeout");
#endif  // defined(_WIN32)
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 10s));
}

// ---- stop requests ---------------------------------------------------------------------

/// Requests a stop of `source` after `delay`, from a thread of its own.
class DelayedStop {
 public:
  DelayedStop(qel::StopSource& source, std::chrono::milliseconds delay)
      : thread_([&source, delay] {
          std::this_thread::sleep_for(delay);
          source.request_stop();
        }) {}
  DelayedStop(const DelayedStop&) = delete;
  DelayedStop& operator=(const DelayedStop&) = delete;
  ~DelayedStop() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(GitRunner, StopRequestEndsTheRunAndItsGroupPromptly) {
  // The limit is far away: only the stop can end this run, through the same
  // kill as a time-out, so the helper in git's group goes too.
  const auto pid_file = scratch_.path() / "pid";
  fake("MODE", "group-child");
  fake("HOLD_MS", "60000");
  fake("SLEEP_MS", "60000");
  fake("PID_FILE", pid_file.string());
  qel::StopSource source;
  const auto start = Clock::now();
  std::expected<std::string, qel::RunError> result;
  {
    const DelayedStop stop(source,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kDescendantLimit));
    const std::vector<std::string> args = {"fetch"};
    result = qel::run_git_stoppable(args, std::nullopt, 600s, source.get_token());
  }
  EXPECT_EQ(describe(result), "Cancelled");
  EXPECT_LT(Clock::now() - start, kDescendantLimit + kGrace + kMargin);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 10s)) << "the helper that git started outlived the stop";
}

TEST_F(GitRunner, StopRequestedBeforeTheCallStartsNoGit) {
  const auto log = scratch_.path() / "log";
  fake("LOG", log.string());
  qel::StopSource source;
  source.request_stop();
  const std::vector<std::string> args = {"status"};
  EXPECT_EQ(describe(qel::run_git_stoppable(args, std::nullopt, 60s, source.get_token())),
            "Cancelled");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(GitRunner, StopAfterTheRunChangesNothing) {
  fake("STDOUT", "fine\n");
  qel::StopSource source;
  const std::vector<std::string> args = {"status"};
  const auto result = qel::run_git_stoppable(args, std::nullopt, 60s, source.get_token());
  source.request_stop();  // the callback is gone: nothing to wake, nothing to kill
  EXPECT_EQ(describe(result), R"(ok "fine")");
}

// ---- with the real git ---------------------------------------------------------------

/// The real git on the normal search path, in a scratch directory; skips when
/// there is none (the Windows build under wine has only the fake).
class RealGit : public testing::Test {
 protected:
  void SetUp() override {
    if (!run({"--version"})) GTEST_SKIP() << "no git on the search path";
  }
  [[nodiscard]] std::string at(const std::string& name) const {
    return qel::platform::path_to_utf8(scratch_.path() / name);
  }
  void git_ok(std::vector<std::string> args) {
    const auto result = run(std::move(args));
    ASSERT_TRUE(result) << describe(result);
  }

  qel::testing::ScratchDir scratch_;
};

TEST_F(RealGit, LimitEndsAnAddWithoutLeavingTheIndexLock) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows the limit terminates git's job at once: git gets no request to "
                  "end and cannot remove its lock";
#endif  // defined(_WIN32)
  // A killed git leaves ".git/index.lock", and every later command of the
  // repository fails on it; asked to end, git removes it first.
  git_ok({"init", "-q", at("repo")});
  { std::ofstream big(scratch_.path() / "repo" / "big"); }
  // Sparse, so made at once; git takes seconds to hash and deflate it.
  std::filesystem::resize_file(scratch_.path() / "repo" / "big", std::uintmax_t{1} << 30);
  const auto result =
      run_bounded({"-C", at("repo"), "add", "big"}, 300ms, {.term_grace = 10s, .drain = 500ms});
  ASSERT_EQ(describe(result), "Timeout") << "git was done within the limit: nothing was shown";
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "repo" / ".git" / "index.lock"));
  std::ofstream(scratch_.path() / "repo" / "small") << "x\n";
  git_ok({"-C", at("repo"), "add", "small"});
}

TEST_F(RealGit, HostsRepositoryVariablesDoNotRedirectGit) {
  // An application started from a git hook carries such variables.
  git_ok({"init", "-q", at("wt")});
  git_ok({"init", "-q", at("other")});
  const qel::testing::EnvGuard git_dir("GIT_DIR", at("other") + "/.git");
  const qel::testing::EnvGuard work_tree("GIT_WORK_TREE", at("other"));
  std::string top = at("wt");
#if defined(_WIN32)
  std::ranges::replace(top, '\\', '/');  // git for Windows writes forward slashes
#endif                                   // defined(_WIN32)
  EXPECT_EQ(describe(run({"-C", at("wt"), "rev-parse", "--show-toplevel"})),
            "ok " + qel::quoted(top));
}

TEST_F(RealGit, RemovedVariablesCoverGitsOwnList) {
  const auto printed = run({"rev-parse", "--local-env-vars"});
  ASSERT_TRUE(printed) << describe(printed);
  const auto ours = qel::repository_local_env();
  for (const std::string& name : lines_of(*printed)) {
    EXPECT_EQ(std::ranges::count(ours, name), 1) << name << " reaches git's children";
  }
}

// ---- debug forms --------------------------------------------------------------------------

class TestCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "test"; }
  std::string message(int) const override { return "it \"broke\""; }
};

struct DebugFormCase {
  std::string_view name;
  qel::GitError error;
  std::string_view expected;
};

void PrintTo(const DebugFormCase& c, std::ostream* os) { *os << c.name; }

class GitDebugForm : public testing::TestWithParam<DebugFormCase> {};

TEST_P(GitDebugForm, ShowsVariantAndPayload) {
  EXPECT_EQ(qel::debug_form(GetParam().error), GetParam().expected);
}

const TestCategory kTestCategory;

const DebugFormCase kDebugFormCases[] = {
    {"SpawnFailed", qel::SpawnFailed{}, "SpawnFailed"},
    {"Timeout", qel::Timeout{}, "Timeout"},
    {"NonzeroEmpty", qel::Nonzero{""}, R"(Nonzero { stderr: "" })"},
    {"NonzeroEscapes", qel::Nonzero{"fatal: 'x' \"y\" C:\\z\n\r\t\x01"},
     R"(Nonzero { stderr: "fatal: 'x' \"y\" C:\\z\n\r\t\u{1}" })"},
    {"NonzeroUnicode", qel::Nonzero{"\xC3\xA9\xEF\xBF\xBD"},
     "Nonzero { stderr: \"\xC3\xA9\xEF\xBF\xBD\" }"},
#if !defined(_WIN32)
    {"IoSystem", qel::Io{std::error_code(ECHILD, std::system_category())},
     R"(Io(Os { code: 10, message: "No child processes" }))"},
#endif  // !defined(_WIN32)
    {"IoGeneric", qel::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
     R"(Io(Os { code: 2, message: "No such file or directory" }))"},
    {"IoOtherCategory", qel::Io{std::error_code(7, kTestCategory)},
     R"(Io(Error { category: "test", code: 7, message: "it \"broke\"" }))"},
};

INSTANTIATE_TEST_SUITE_P(Git, GitDebugForm, testing::ValuesIn(kDebugFormCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
