// Tests of the check harness (through a demo check executable) and of the
// serialisation-lock registry.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/serial_lock.h"
#include "support/run_program.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace qel::check {
namespace {

using qel::testing::run_program;
using qel::testing::ScratchDir;

// One run of the demo executable: which of its checks to select and what the run must report.
struct VerdictCase {
  std::string_view name;
  std::string_view filter;
  // Stands for exit code 0. Skipped checks count as passing here, as do checks that fail in the
  // expected way.
  bool passes;
  std::vector<std::string_view> output_has;  // lines or fragments of stdout
};

// Rows show up by name in failure reports and CTest.
void PrintTo(const VerdictCase& row, std::ostream* out) { *out << row.name; }

// The filters must match the names registered in harness_demo.cpp. A filter that selects nothing
// can still end with exit code 0, so the passing rows also demand a line that names the check. The
// last row joins two filters with a colon and wants exactly one failed test, which shows that the
// passing neighbour was not dragged along.
const VerdictCase kVerdictCases[] = {
    {"normal_return_passes",
     "unit.passes",
     true,
     {"[       OK ] unit.passes", "[  PASSED  ] 1 test."}},
    {"check_failure_fails_with_its_message_and_line",
     "unit.check_failure",
     false,
     {"harness_demo.cpp:", "Failure\nstopped: with \"detail\"\n",
      "[  FAILED  ] unit.check_failure"}},
    {"equality_failure_shows_both_values",
     "unit.equality_failure",
     false,
     {"assertion `left == right` failed: compare\n  left: \"found\"\n right: \"wanted\"\n"}},
    {"fatal_error_fails_with_its_text",
     "unit.fatal_error",
     false,
     {"harness_demo.cpp:", "Failure\nFailed to create QEL_HOME directory: Permission denied\n",
      "[  FAILED  ] unit.fatal_error"}},
    {"other_exception_fails",
     "unit.other_exception",
     false,
     {"not a stop", "[  FAILED  ] unit.other_exception"}},
    {"unknown_exception_fails",
     "unit.unknown_exception",
     false,
     {"[  FAILED  ] unit.unknown_exception"}},
    {"body_runs_on_a_worker_thread",
     "unit.on_worker_thread",
     true,
     {"[       OK ] unit.on_worker_thread"}},
    {"kind_names_the_suite",
     "integration.*",
     true,
     {"[       OK ] integration.integration_passes"}},
    {"ignored_is_skipped_with_its_reason",
     "unit.ignored_with_reason",
     true,
     {"needs a network", "[  SKIPPED ] unit.ignored_with_reason"}},
    {"ignored_without_reason_is_skipped",
     "unit.ignored_without_reason",
     true,
     {"[  SKIPPED ] unit.ignored_without_reason"}},
    {"expected_failure_that_fails_passes",
     "unit.expected_failure_fails",
     true,
     {"[       OK ] unit.expected_failure_fails"}},
    {"expected_failure_that_passes_fails",
     "unit.expected_failure_passes",
     false,
     {"check passed but was expected to fail", "[  FAILED  ] unit.expected_failure_passes"}},
    {"expected_failure_with_another_message_fails",
     "unit.expected_failure_other_message",
     false,
     {"another fault", "[  FAILED  ] unit.expected_failure_other_message"}},
    {"one_failure_among_passes_fails_the_run",
     "unit.passes:unit.check_failure",
     false,
     {"1 FAILED TEST"}},
};

class HarnessVerdict : public ::testing::TestWithParam<VerdictCase> {};

// Starts a separate process per row, because the failures wanted here would otherwise be failures
// of this test program.
TEST_P(HarnessVerdict, ReportsTheVerdictAndExitCode) {
  const auto result =
      run_program(QEL_HARNESS_DEMO, {"--gtest_filter=" + std::string(GetParam().filter)});
  // Any nonzero code counts as a failure; the fragments below tell the right failure from another
  // one, such as a crash.
  EXPECT_EQ(result.code == 0, GetParam().passes) << result.stdout_bytes;
  for (std::string_view fragment : GetParam().output_has) {
    // The fragments are looked up independently, so their order in the output is not checked.
    EXPECT_NE(result.stdout_bytes.find(fragment), std::string::npos)
        << "missing " << fragment << " in\n"
        << result.stdout_bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(Harness, HarnessVerdict, ::testing::ValuesIn(kVerdictCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HarnessCommandLine, ListsEveryRegistrationUnderItsKind) {
  const auto result = run_program(QEL_HARNESS_DEMO, {"--gtest_list_tests"});
  EXPECT_EQ(result.code, 0);
  // Reads across line ends and so pins the order too: "passes" and then "check_failure" directly
  // under the suite. Later registrations are not looked at.
  EXPECT_NE(result.stdout_bytes.find("unit.\n  passes\n  check_failure\n"), std::string::npos)
      << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find("integration.\n  integration_passes\n"), std::string::npos)
      << result.stdout_bytes;
}

TEST(HarnessCommandLine, WritesXmlReports) {
  const ScratchDir dir;
  const std::filesystem::path report = dir.path() / "report.xml";
  const auto result = run_program(
      QEL_HARNESS_DEMO,
      {"--gtest_filter=unit.passes:unit.check_failure", "--gtest_output=xml:" + report.string()});
  EXPECT_NE(result.code, 0);
  const std::string xml = qel::testing::read_text(report);
  EXPECT_NE(xml.find("name=\"passes\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message="), std::string::npos) << xml;
}

// ---- serialisation locks ---------------------------------------------------

TEST(SerialLock, SameNameSameLockAndOtherNamesOtherLocks) {
  // Locks are compared by address: two callers exclude each other only when they get the very same
  // object.
  EXPECT_EQ(&serial_lock(""), &serial_lock(""));
  // A literal and a std::string with the same characters must agree, so the name counts by content
  // and not by where it is stored.
  EXPECT_EQ(&serial_lock("settings"), &serial_lock(std::string("settings")));
  EXPECT_NE(&serial_lock(""), &serial_lock("settings"));
  EXPECT_NE(&serial_lock("a"), &serial_lock("b"));
}

TEST(SerialLock, ReentrantForTheHolderExclusiveForOthers) {
  std::scoped_lock outer(serial_lock("reentrant"));
  std::scoped_lock inner(serial_lock("reentrant"));  // would deadlock if not re-entrant
  // Both flags start at the opposite of what is expected, so a thread that did nothing could not
  // pass the test.
  bool other_got_it = true;
  bool other_got_another = false;
  std::thread other([&] {
    // Needs a second thread, since the holder's own try_lock would succeed on a recursive mutex.
    // Using try_lock and not lock also keeps the join below from waiting forever, as this thread
    // holds the lock until the test ends.
    other_got_it = serial_lock("reentrant").try_lock();
    // A lock taken by mistake is given back before the thread ends; otherwise it would stay owned
    // by a thread that is gone.
    if (other_got_it) serial_lock("reentrant").unlock();
    other_got_another = serial_lock("unrelated").try_lock();
    if (other_got_another) serial_lock("unrelated").unlock();
  });
  other.join();
  EXPECT_FALSE(other_got_it);
  EXPECT_TRUE(other_got_another);
}

// The inner scope ends the guard before the other thread starts, so nothing but a lock that stayed
// held could make try_lock fail.
TEST(SerialLock, ReleasedLockCanBeTakenByAnotherThread) {
  { std::scoped_lock held(serial_lock("released")); }
  bool taken = false;
  std::thread other([&] {
    taken = serial_lock("released").try_lock();
    if (taken) serial_lock("released").unlock();
  });
  other.join();
  EXPECT_TRUE(taken);
}

// This name is used nowhere else in these tests, so the threads compete to create the lock and not
// merely to look it up.
TEST(SerialLock, ManyThreadsMakingLocksAtOnceAgreeOnEachName) {
  constexpr int kThreads = 4;
  // Sized in advance so that each thread writes an element of its own; the vector does not grow
  // meanwhile and needs no lock.
  std::vector<std::recursive_mutex*> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back(
        [&seen, i] { seen[static_cast<std::size_t>(i)] = &serial_lock("made-at-once"); });
  }
  // The joins must come before the comparison: they make the threads' writes visible to this one.
  for (auto& thread : threads) thread.join();
  for (auto* lock : seen) EXPECT_EQ(lock, seen.front());
}

}  // namespace
}  // namespace qel::check
