/*
 * Turns registrations into GoogleTest tests and translates how each body ends into a pass, a skip
 * or a failure. run_checks registers a factory for each entry; when GoogleTest runs the test,
 * TestBody starts the body on a worker thread, waits for it and judges the returned Verdict.
 * Exceptions become a Verdict on the worker itself, so GoogleTest's failure reporting happens only
 * on the thread that runs TestBody.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>
#include <qel/fatal.h>

#include <exception>
#include <source_location>
#include <system_error>
#include <thread>

#include "harness/check_failure.h"

namespace qel::check {
namespace {

// How a body ended; a failure keeps where it was raised when that is known.
struct Verdict {
  bool failed = false;
  std::string message;
  std::optional<std::source_location> where;
};

// The order of the handlers matters: CheckFailure derives from std::exception and would lose its
// location if that handler came first. The last one is needed because an exception that leaves a
// thread's function terminates the process.
Verdict run_body(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (const CheckFailure& failure) {
    return {true, failure.what(), failure.where()};
  } catch (const FatalError& fatal) {
    return {true, fatal.what(), std::nullopt};
  } catch (const std::exception& other) {
    return {true, std::string("unexpected exception: ") + other.what(), std::nullopt};
  } catch (...) {
    return {true, "unexpected exception of unknown type", std::nullopt};
  }
}

// The body runs on a thread of its own so that it never shares thread-local
// state (or a re-entrant lock already held) with the harness.
Verdict run_on_worker(const std::function<void()>& body) {
  Verdict verdict;
  try {
    std::thread worker([&] { verdict = run_body(body); });
    // join() makes the worker's write to `verdict` visible here, so no lock is needed.
    worker.join();
  } catch (const std::system_error& error) {
    return {true, std::string("failed to spawn thread: ") + error.what(), std::nullopt};
  }
  return verdict;
}

class RegisteredCheck : public testing::Test {
 public:
  explicit RegisteredCheck(const Registration& registration) : registration_(registration) {}

  void TestBody() override {
    if (registration_.ignored) {
      GTEST_SKIP() << registration_.ignore_reason.value_or("ignored");
    }
    const Verdict verdict = run_on_worker(registration_.body);
    if (registration_.expected_failure) {
      // An empty text is found in every message, so any failure then satisfies the expectation.
      const std::string& wanted = *registration_.expected_failure;
      if (!verdict.failed) {
        ADD_FAILURE() << "check passed but was expected to fail"
                      << (wanted.empty() ? std::string() : " with \"" + wanted + "\"");
      } else if (verdict.message.find(wanted) == std::string::npos) {
        ADD_FAILURE() << "check failed as expected, but its message lacks \"" << wanted << "\":\n"
                      << verdict.message;
      }
      return;
    }
    if (!verdict.failed) return;
    const std::source_location where = verdict.where.value_or(registration_.where);
    // An empty GoogleTest text, so that the report shows only the check's own message.
    GTEST_MESSAGE_AT_(where.file_name(), static_cast<int>(where.line()), "",
                      ::testing::TestPartResult::kNonFatalFailure)
        << verdict.message;
  }

 private:
  // Refers to the caller's registration, which must live until RUN_ALL_TESTS returns.
  const Registration& registration_;
};

}  // namespace

std::string_view suite_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Unit: return "unit";
    case Kind::Integration: return "integration";
  }
  // Reached only by a value that is no enumerator of Kind.
  return "unknown";
}

int run_checks(int argc, char** argv, std::span<const Registration> registrations) {
  // Comes first because it reads the --gtest_ options that RUN_ALL_TESTS obeys and removes them
  // from argv.
  testing::InitGoogleTest(&argc, argv);
  for (const Registration& registration : registrations) {
    const std::string suite(suite_name(registration.kind));
    // Registration has to be finished before RUN_ALL_TESTS. GoogleTest deletes the object that the
    // factory creates.
    testing::RegisterTest(
        suite.c_str(), registration.name.c_str(), nullptr, nullptr, registration.where.file_name(),
        static_cast<int>(registration.where.line()),
        [&registration]() -> testing::Test* { return new RegisteredCheck(registration); });
  }
  return RUN_ALL_TESTS();
}

}  // namespace qel::check
