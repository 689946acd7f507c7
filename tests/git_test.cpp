#include <gtest/gtest.h>
#include <qel/git.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/git_run.h"
#include "common/text.h"
#include "fake_git_env.h"

#if defined(_WIN32)
#include "support/windows_h.h"
#else
#include <signal.h>
#include <sys/types.h>
#endif  // defined(_WIN32)

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

// The runner keeps draining for up to 2 s after a kill; the margin absorbs a
// loaded machine, so the bounds below catch a hang, not a slow run.
constexpr auto kGrace = 2s;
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

std::expected<std::string, qel::GitError> run(
    std::vector<std::string> args, std::chrono::nanoseconds limit = 60s,
    std::optional<std::string_view> stdin_text = std::nullopt) {
  return qel::run_git(args, stdin_text, limit);
}

using GitRunner = qel::testing_support::FakeGitTest;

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

struct TimeoutCase {
  std::string_view name;
  std::string_view mode;  // FAKE_GIT_MODE
  std::string_view sleep_ms;
  std::string_view exit_code;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class GitTimeout : public GitRunner, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(GitTimeout, ReturnsTimeoutWithinLimitAndGrace) {
  const TimeoutCase& c = GetParam();
  fake("MODE", std::string(c.mode));
  fake("SLEEP_MS", std::string(c.sleep_ms));
  fake("EXIT", std::string(c.exit_code));
  fake("STDOUT", "some output\n");
  fake("HOLD_MS", "30000");
  constexpr auto kLimit = 1s;
  const auto start = Clock::now();
  const auto result = run({"fetch", "origin", "main"}, kLimit);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(describe(result), "Timeout");
  EXPECT_GE(elapsed, kLimit);
  EXPECT_LT(elapsed, kLimit + kGrace + kMargin);
}

const TimeoutCase kTimeoutCases[] = {
    // Killed by the watchdog: the exit status is a signal's, not Nonzero.
    {"StillRunning", "", "30000", "0"},
#if !defined(_WIN32)
    // git itself has ended with status 0, but a helper in its process group
    // holds the output open past the limit: the run is complete only then.
    {"ExitedZeroButGroupHoldsOutput", "group-child", "0", "0"},
    // A descendant that left the group survives the kill and keeps the pipes.
    {"EscapedDescendantWhileRunning", "orphan", "30000", "1"},
    {"EscapedDescendantAfterExitZero", "orphan", "0", "0"},
#endif  // !defined(_WIN32)
};

INSTANTIATE_TEST_SUITE_P(Git, GitTimeout, testing::ValuesIn(kTimeoutCases),
                         [](const auto& row) { return std::string(row.param.name); });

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
  EXPECT_EQ(describe(run({"fetch"}, kDescendantLimit)), "Timeout");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 10s));
}

// ---- stop requests ---------------------------------------------------------------------

/// Requests a stop of `source` after `delay`, from a thread of its own.
class DelayedStop {
 public:
  DelayedStop(std::stop_source& source, std::chrono::milliseconds delay)
      : thread_([&source, delay] {
          std::this_thread::sleep_for(delay);
          source.request_stop();
        }) {}

 private:
  std::jthread thread_;
};

TEST_F(GitRunner, StopRequestEndsTheRunAndItsGroupPromptly) {
  // The limit is far away: only the stop can end this run, through the same
  // kill as a time-out, so the helper in git's group goes too.
  const auto pid_file = scratch_.path() / "pid";
  fake("MODE", "group-child");
  fake("HOLD_MS", "60000");
  fake("SLEEP_MS", "60000");
  fake("PID_FILE", pid_file.string());
  std::stop_source source;
  const auto start = Clock::now();
  std::expected<std::string, qel::GitError> result;
  {
    const DelayedStop stop(source,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kDescendantLimit));
    const std::vector<std::string> args = {"fetch"};
    result = qel::run_git_stoppable(args, std::nullopt, 600s, source.get_token());
  }
  EXPECT_EQ(describe(result), "Timeout");
  EXPECT_LT(Clock::now() - start, kDescendantLimit + kGrace + kMargin);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 10s)) << "the helper that git started outlived the stop";
}

TEST_F(GitRunner, StopRequestedBeforeTheCallStartsNoGit) {
  const auto log = scratch_.path() / "log";
  fake("LOG", log.string());
  std::stop_source source;
  source.request_stop();
  const std::vector<std::string> args = {"status"};
  EXPECT_EQ(describe(qel::run_git_stoppable(args, std::nullopt, 60s, source.get_token())),
            "Timeout");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(GitRunner, StopAfterTheRunChangesNothing) {
  fake("STDOUT", "fine\n");
  std::stop_source source;
  const std::vector<std::string> args = {"status"};
  const auto result = qel::run_git_stoppable(args, std::nullopt, 60s, source.get_token());
  source.request_stop();  // the callback is gone: nothing to wake, nothing to kill
  EXPECT_EQ(describe(result), R"(ok "fine")");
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
