// The outcome bookkeeping in the sync record: reasons, counts, retry times,
// and counts kept whole when several processes record at once.
#include <gtest/gtest.h>
#include <qel/outcome.h>
#include <qel/recovery.h>
#include <qel/settings_store.h>
#include <qel/timestamp.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

using namespace std::chrono_literals;
using qel::GitError;
using qel::SyncSettings;
using qel::SyncState;
using RebaseResult = std::expected<std::string, GitError>;

// Gives pull results to record_pull_outcome and reads the record back with load_sync_settings, so
// the checks see what a later process would load. The scenarios apply their steps in order to one
// record, each expectation building on the step before. Other tests cover the reason texts, a
// settings path that cannot be written, the count of recovered rebases, and several processes
// recording at once. Two further tables check the rules next to the record: the delay after a
// failure, and whether a sync is due.
constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();

RebaseResult ok() { return RebaseResult{"Successfully rebased and updated refs/heads/main."}; }
RebaseResult fail(GitError error) { return std::unexpected(std::move(error)); }
RebaseResult nonzero(std::string stderr_text) { return fail(qel::Nonzero{std::move(stderr_text)}); }

/// Each test records into a data directory of its own.
class Bookkeeping : public ::testing::Test {
 protected:
  qel::testing::ScratchDir scratch_;
  // Must stay below scratch_, whose path it uses. Members are destroyed in reverse order, so this
  // guard goes before the directory does.
  qel::testing::EnvGuard home_{"QEL_HOME", qel::platform::path_to_utf8(scratch_.path() / "home")};
};

// What the record must hold for `next_retry_after_ts` after a step.
struct Retry {
  // Absent wants no retry time, and After wants one `delay` seconds past the recorded failure.
  // Kept wants the value from before the step, whatever it was, even none or a text that is not a
  // time.
  enum Kind { Absent, Kept, After } kind;
  std::int64_t delay = 0;
};
constexpr Retry kAbsent{Retry::Absent};
constexpr Retry kKept{Retry::Kept};
constexpr Retry after(std::int64_t delay) { return {Retry::After, delay}; }

// One outcome and the whole state expected after it. `count` is the resulting total and not an
// increase, and an empty `reason` also means that no failure time may be left.
struct Step {
  RebaseResult outcome;
  std::uint32_t count;
  std::optional<std::string> reason;
  SyncState state;
  Retry retry;
};

struct Scenario {
  std::string name;
  SyncSettings initial;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

// Fills the fields that the bookkeeping must leave alone. One is not a time and another has an
// offset, so code that parsed them and wrote them back in its own form would be caught by
// expect_other_fields_kept.
SyncSettings with_other_fields(SyncSettings settings) {
  settings.remote_url = "https://example.invalid/notes.git";
  settings.last_prompted_ts = "2025-01-02T03:04:05Z";
  settings.remind_after_ts = "not a time";
  settings.acked_ts = "2025-01-02T03:04:05+01:00";
  settings.recovered_aborts = 7;
  return settings;
}

// Built once, on first use, and handed out by reference afterwards.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> kScenarios = [] {
    std::vector<Scenario> all;

    // The delay follows the new count: 1 gives 60 seconds, 2 gives 300, 3 gives 900, and 6 or more
    // gives 86400. The missing remote in the middle sets the state to Failing but leaves the count
    // at 3 and the retry time as it was, so the next ordinary failure is number 4 and waits 3600.
    all.push_back(
        {"from_a_clear_record_up_the_schedule_and_back",
         SyncSettings{},
         {
             {fail(qel::Timeout{}), 1, "timeout", SyncState::Unset, after(60)},
             {fail(qel::SpawnFailed{}), 2, "spawn-failed", SyncState::Unset, after(300)},
             {nonzero("error: could not apply abc123... edit\n"), 3,
              "nonzero: error: could not apply abc123... edit", SyncState::Unset, after(900)},
             {nonzero("remote: Repository not found.\n"), 3, "remote-404", SyncState::Failing,
              kKept},
             {nonzero(""), 4, "nonzero: ", SyncState::Failing, after(3600)},
             {fail(qel::Timeout{}), 5, "timeout", SyncState::Failing, after(21600)},
             {fail(qel::Timeout{}), 6, "timeout", SyncState::Failing, after(86400)},
             {fail(qel::SpawnFailed{}), 7, "spawn-failed", SyncState::Failing, after(86400)},
             // A success clears the bookkeeping but leaves "failing" alone.
             {ok(), 0, std::nullopt, SyncState::Failing, kAbsent},
             {fail(qel::Timeout{}), 1, "timeout", SyncState::Failing, after(60)},
         }});

    // An idle stop is the link's failure, named so and counted like any other.
    all.push_back(
        {"idle_stop_is_a_network_failure",
         SyncSettings{},
         {{fail(qel::Timeout{.no_progress = true, .idle = std::chrono::milliseconds(1500)}), 1,
           "network: no progress for 1.5 s", SyncState::Unset, after(60)}}});

    // Starts from a stored count instead of five earlier steps, so the schedule must depend on the
    // record alone. The state stays Enabled, since an ordinary failure does not change it.
    SyncSettings five_failures = with_other_fields({});
    five_failures.state = SyncState::Enabled;
    five_failures.consecutive_failures = 5;
    all.push_back(
        {"sixth_failure_waits_a_day",
         five_failures,
         {{fail(qel::SpawnFailed{}), 6, "spawn-failed", SyncState::Enabled, after(86400)}}});

    // One below the largest count. The first failure reaches it and the second must stay there:
    // wrapping round to 0 would start the schedule again at its shortest delay.
    SyncSettings near_max = with_other_fields({});
    near_max.consecutive_failures = kCountMax - 1;
    all.push_back({"count_saturates",
                   near_max,
                   {
                       {fail(qel::Timeout{}), kCountMax, "timeout", SyncState::Unset, after(86400)},
                       {fail(qel::Timeout{}), kCountMax, "timeout", SyncState::Unset, after(86400)},
                       {nonzero("remote: 404 Not Found\n"), kCountMax, "remote-404",
                        SyncState::Failing, kKept},
                       {ok(), 0, std::nullopt, SyncState::Failing, kAbsent},
                   }});

    // A record in the middle of its waiting time. Each missing remote keeps the count at 2 and the
    // retry time as it is, while the reason and the failure time are still brought up to date. The
    // timeout after them makes 3 and waits 900 seconds.
    SyncSettings backing_off = with_other_fields({});
    backing_off.state = SyncState::RemindLater;
    backing_off.consecutive_failures = 2;
    backing_off.last_failure_ts = "2025-01-01T00:00:00Z";
    backing_off.last_failure_reason = "timeout";
    backing_off.next_retry_after_ts = "2025-01-01T00:05:00Z";
    all.push_back(
        {"missing_remote_neither_resets_nor_raises_the_count",
         backing_off,
         {
             {nonzero("fatal: unable to access 'https://h/r/': The requested URL returned error: "
                      "404\n"),
              2, "remote-404", SyncState::Failing, kKept},
             {nonzero("remote: Repository disabled\n"), 2, "remote-404", SyncState::Failing, kKept},
             {fail(qel::Timeout{}), 3, "timeout", SyncState::Failing, after(900)},
         }});

    // The retry time is kept as text. Reading it as a time first would lose "whenever" or make the
    // recording fail.
    SyncSettings garbled_retry = backing_off;
    garbled_retry.next_retry_after_ts = "whenever";
    all.push_back({"missing_remote_keeps_a_retry_text_it_cannot_read",
                   garbled_retry,
                   {{nonzero("ERROR: Repository not found.\n"), 2, "remote-404", SyncState::Failing,
                     kKept}}});
    return all;
  }();
  return kScenarios;
}

/// The record after `step`, given the record before it and the clock readings
/// taken around the call.
void expect_record_after(const Step& step, const SyncSettings& before, const SyncSettings& after,
                         const std::string& earliest, const std::string& latest) {
  EXPECT_EQ(after.consecutive_failures, step.count);
  EXPECT_EQ(after.last_failure_reason, step.reason);
  EXPECT_EQ(after.state, step.state);
  // A step without a reason is a success, which has to clear the failure time along with the
  // reason.
  if (!step.reason) {
    EXPECT_EQ(after.last_failure_ts, std::nullopt);
  } else if (const auto& failed_at = after.last_failure_ts; !failed_at) {
    ADD_FAILURE() << "no last_failure_ts";
  } else {
    // These are compared as strings. That follows the order in time as long as now_ts writes one
    // fixed form in one offset.
    EXPECT_GE(*failed_at, earliest);
    EXPECT_LE(*failed_at, latest);
  }
  switch (step.retry.kind) {
    case Retry::Absent: EXPECT_EQ(after.next_retry_after_ts, std::nullopt); break;
    case Retry::Kept: EXPECT_EQ(after.next_retry_after_ts, before.next_retry_after_ts); break;
    // Worked out from the recorded failure time and not from the test's clock, so it is exact even
    // if a second passes during the call. A failure at 12:00:00 with a delay of 60 must give
    // 12:01:00.
    case Retry::After: {
      const std::optional<std::string> expected =
          after.last_failure_ts
              ? std::optional(qel::add_secs_to_ts(*after.last_failure_ts, step.retry.delay))
              : std::nullopt;
      EXPECT_EQ(after.next_retry_after_ts, expected);
      // If the failure time were missing, both sides above could be empty and still compare equal.
      EXPECT_NE(expected, std::nullopt);
      break;
    }
  }
}

/// Fields that the bookkeeping does not own come back as they went in.
void expect_other_fields_kept(const SyncSettings& initial, const SyncSettings& after) {
  EXPECT_EQ(after.remote_url, initial.remote_url);
  EXPECT_EQ(after.last_prompted_ts, initial.last_prompted_ts);
  EXPECT_EQ(after.remind_after_ts, initial.remind_after_ts);
  EXPECT_EQ(after.acked_ts, initial.acked_ts);
  EXPECT_EQ(after.recovered_aborts, initial.recovered_aborts);
}

// Bookkeeping is already a gtest Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in Test a second time.
class RecordSequence : public Bookkeeping, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RecordSequence, LeavesTheRecordAfterEachOutcome) {
  const Scenario& scenario = GetParam();
  ASSERT_TRUE(qel::save_sync_settings(scenario.initial).has_value());

  SyncSettings before = scenario.initial;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    SCOPED_TRACE("after step " + std::to_string(i + 1));
    // The clock is read on both sides of the call, because the recorded failure time must fall
    // between the two readings.
    const std::string earliest = qel::now_ts();
    qel::record_pull_outcome(scenario.steps[i].outcome);
    const std::string latest = qel::now_ts();
    const SyncSettings after = qel::load_sync_settings();
    expect_record_after(scenario.steps[i], before, after, earliest, latest);
    // Compared with the scenario's first record and not with the last step, so a change made early
    // on keeps failing in the later steps.
    expect_other_fields_kept(scenario.initial, after);
    // The next step's Kept then means the retry time this step left behind.
    before = after;
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RecordSequence, ::testing::ValuesIn(scenarios()),
                         [](const auto& row) { return row.param.name; });

struct ReasonCase {
  std::string name;
  GitError error;
  std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

// White space is trimmed from both ends of git's text, Unicode spaces included, while inner line
// ends and tabs stay. The phrases for a missing remote are matched with their case, so a
// lower-case "repository not found" is an ordinary failure. The rows with system messages are left
// out on Windows, where the wording differs.
const std::vector<ReasonCase>& reason_cases() {
  static const std::vector<ReasonCase> kCases = {
    {"spawn_failed", qel::SpawnFailed{}, "spawn-failed"},
    {"timeout", qel::Timeout{}, "timeout"},
    {"two_lines_keep_the_inner_line_end",
     qel::Nonzero{"error: could not apply 1a2b3c... edit\nhint: resolve all conflicts\n"},
     "nonzero: error: could not apply 1a2b3c... edit\nhint: resolve all conflicts"},
    {"empty_stderr", qel::Nonzero{""}, "nonzero: "},
    {"white_stderr", qel::Nonzero{" \t\r\n"}, "nonzero: "},
    {"unicode_white_space_trimmed", qel::Nonzero{"\u3000\u00a0fatal: bad\t object\u2028\r\n"},
     "nonzero: fatal: bad\t object"},
    {"fragments_in_another_case_are_ordinary",
     qel::Nonzero{"fatal: repository not found\nREMOTE: REPOSITORY\n"},
     "nonzero: fatal: repository not found\nREMOTE: REPOSITORY"},
    {"long_stderr_is_kept_whole", qel::Nonzero{std::string(10000, 'x') + "\n"},
     "nonzero: " + std::string(10000, 'x')},
#if !defined(_WIN32)
    {"io_with_the_system_message", qel::Io{std::error_code(ENOENT, std::system_category())},
     "io: No such file or directory (os error 2)"},
    {"io_without_a_known_code", qel::Io{std::error_code(12345, std::system_category())},
     "io: Unknown error 12345 (os error 12345)"},
#endif  // !defined(_WIN32)
  };
  return kCases;
}

class ReasonText : public Bookkeeping, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ReasonText, NamesTheFailure) {
  qel::record_pull_outcome(fail(GetParam().error));
  const SyncSettings after = qel::load_sync_settings();
  EXPECT_EQ(after.last_failure_reason, GetParam().reason);
  // Each row starts with an empty data directory, so this is the first failure. The state must
  // stay Unset, since none of the rows is a missing remote.
  EXPECT_EQ(after.consecutive_failures, 1u);
  EXPECT_EQ(after.state, SyncState::Unset);
}

INSTANTIATE_TEST_SUITE_P(Failures, ReasonText, ::testing::ValuesIn(reason_cases()),
                         [](const auto& row) { return row.param.name; });

TEST_F(Bookkeeping, UnwritableDataDirectoryRecordsNothingAndDoesNotStop) {
  const auto settings = qel::settings_path();
  // A directory where the file should be: every save fails.
  std::filesystem::create_directories(settings);
  qel::record_pull_outcome(fail(qel::Timeout{}));
  qel::record_pull_outcome(ok());
  EXPECT_TRUE(std::filesystem::is_directory(settings));
  // With nothing readable at the path, loading gives the defaults. Getting this far also shows
  // that neither call threw.
  EXPECT_EQ(qel::load_sync_settings(), SyncSettings{});
}

TEST_F(Bookkeeping, RecoveryCountsOnlyAFoundMarkerAndSaturates) {
  // No git at all: the abort fails, and the count is raised all the same.
  std::filesystem::create_directories(scratch_.path() / "empty-bin");
  const qel::testing::EnvGuard path{"PATH",
                                    qel::platform::path_to_utf8(scratch_.path() / "empty-bin")};
  const auto tree = scratch_.path() / "tree";
  std::filesystem::create_directories(tree / ".git");

  // There is a .git folder but no sign of a rebase in it, so nothing may be counted or written.
  qel::recover_stale_rebase(tree);
  EXPECT_FALSE(std::filesystem::exists(qel::settings_path())) << "no marker, no write";

  // One of the two folders in which git keeps a rebase that is under way.
  // ConcurrentProcessesLoseNoCount uses the other, rebase-merge.
  std::filesystem::create_directories(tree / ".git" / "rebase-apply");
  SyncSettings near_max = with_other_fields({});
  near_max.recovered_aborts = kCountMax - 1;
  near_max.consecutive_failures = 3;
  ASSERT_TRUE(qel::save_sync_settings(near_max).has_value());
  // The first call raises the count to its maximum. The abort fails without git, so the marker is
  // still there for the second call, which must leave the count at the maximum.
  qel::recover_stale_rebase(tree);
  qel::recover_stale_rebase(tree);
  SyncSettings expected = near_max;
  expected.recovered_aborts = kCountMax;
  // The whole record is compared, so the 3 consecutive failures and the other fields must come
  // through untouched.
  EXPECT_EQ(qel::load_sync_settings(), expected);
}

// Several processes share one data directory, each recording failures and
// counting recovered rebases as fast as it can; the lock beside the settings
// file keeps every count.
TEST_F(Bookkeeping, ConcurrentProcessesLoseNoCount) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 30;
  const auto marked = scratch_.path() / "marked";
  std::filesystem::create_directories(marked / ".git" / "rebase-merge");
  // The recovery's git commands find no git at all: no repository is touched,
  // and the counting is what runs.
  std::filesystem::create_directories(scratch_.path() / "empty-bin");

  // The same arguments for every process: the number of rounds, the tree with the marker, and the
  // folder without git.
  const std::vector<std::vector<std::string>> runs(
      kProcesses, {std::to_string(kRounds), qel::platform::path_to_utf8(marked),
                   qel::platform::path_to_utf8(scratch_.path() / "empty-bin")});
  qel::testing::run_at_once(QEL_SYNC_RECORD_CHILD, runs);
  // A fatal assertion in a helper returns from that helper alone. Without this line the counts
  // would be checked after a run that had already failed.
  if (HasFatalFailure()) return;

  const SyncSettings after = qel::load_sync_settings();
  // 4 processes with 30 rounds each make 120. If two of them read the same count before either
  // wrote, one increase would be lost and the total would be lower.
  EXPECT_EQ(after.consecutive_failures, static_cast<std::uint32_t>(kProcesses * kRounds));
  EXPECT_EQ(after.recovered_aborts, static_cast<std::uint32_t>(kProcesses * kRounds));
  EXPECT_EQ(after.last_failure_reason, "timeout");
}

TEST(BackoffDelay, FollowsTheScheduleAndStaysAtTheCap) {
  struct Row {
    std::uint32_t step;
    std::uint64_t delay;
  };
  // The step starts at 0 for the first failure, so it is one less than the count in the record:
  // the sixth failure is step 5 and the first to wait a day. The last row makes sure that a huge
  // step does not run past the end of the schedule.
  constexpr Row kRows[] = {
      {0, 60},    {1, 300},      {2, 900},
      {3, 3600},  {4, 21600},    {5, 86400},
      {6, 86400}, {1000, 86400}, {std::numeric_limits<std::uint32_t>::max(), 86400}};
  for (const Row& row : kRows) {
    EXPECT_EQ(qel::backoff_delay(row.step), row.delay) << "step " << row.step;
  }
}

struct DueCase {
  std::string_view name;
  qel::SyncState state;
  std::optional<std::string> next_retry;
  bool due;
  friend void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }
};

class SyncDue : public ::testing::TestWithParam<DueCase> {};

TEST_P(SyncDue, FollowsTheStateAndTheRetryTime) {
  qel::SyncSettings settings;
  settings.state = GetParam().state;
  settings.next_retry_after_ts = GetParam().next_retry;
  // 2026-03-01T12:00:00Z
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
  // Half a second past noon lies between the RetryNow and RetryLater rows: a retry at 12:00:00 has
  // come, and one at 12:00:01 has not.
  EXPECT_EQ(qel::sync_due(settings, now + 500ms), GetParam().due);
}

// The offsets have to be worked out: 13:30+01:00 is 12:30 UTC and still ahead, while 12:30+01:00
// is 11:30 UTC and past, although as plain text it sorts after noon. A retry time that cannot be
// read does not hold the sync back. Failing does, even when its retry time is long past.
const DueCase kDue[] = {
    {"NeverFailed", SyncState::Enabled, std::nullopt, true},
    {"Unset", SyncState::Unset, std::nullopt, true},
    {"RetryLater", SyncState::Enabled, "2026-03-01T12:00:01Z", false},
    {"RetryNow", SyncState::Enabled, "2026-03-01T12:00:00Z", true},
    {"RetryPassed", SyncState::Enabled, "2026-03-01T11:59:59Z", true},
    {"RetryLaterInAnotherOffset", SyncState::Enabled, "2026-03-01T13:30:00+01:00", false},
    {"RetryPassedInAnotherOffset", SyncState::Enabled, "2026-03-01T12:30:00+01:00", true},
    {"RetryLaterYear", SyncState::Enabled, "2027-01-01T00:00:00Z", false},
    {"UnreadableRetry", SyncState::Enabled, "soon", true},
    {"FailingWithoutRetry", SyncState::Failing, std::nullopt, false},
    {"FailingPastRetry", SyncState::Failing, "2020-01-01T00:00:00Z", false},
};

INSTANTIATE_TEST_SUITE_P(SyncCycle, SyncDue, ::testing::ValuesIn(kDue),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
