// A check executable whose checks end in every way the harness must report.
#include <qel/fatal.h>

#include <source_location>
#include <stdexcept>
#include <thread>
#include <vector>

#include "harness/assert.h"
#include "harness/harness.h"

namespace {

using qel::check::Kind;
using qel::check::Registration;

// Taken during static initialisation, on the thread that goes on to run main; "on_worker_thread"
// compares its own thread with it.
const std::thread::id kMainThread = std::this_thread::get_id();

// The location must stay a default argument: there it is evaluated at the call, so a registration
// carries the line of its own make() and not a line in here. That is the place a failure report
// names.
Registration make(std::string name, Kind kind, std::function<void()> body,
                  std::source_location where = std::source_location::current()) {
  Registration registration;
  registration.name = std::move(name);
  registration.kind = kind;
  registration.body = std::move(body);
  registration.where = where;
  return registration;
}

// harness_test.cpp selects these by name and expects "passes" and "check_failure" to be listed
// first, so renaming or reordering them breaks its tests.
std::vector<Registration> registrations() {
  std::vector<Registration> all;
  all.push_back(make("passes", Kind::Unit, [] {}));
  all.push_back(
      make("check_failure", Kind::Unit, [] { qel::check::fail("stopped: with \"detail\""); }));
  all.push_back(make("equality_failure", Kind::Unit, [] {
    qel::check::check_eq(std::string("found"), std::string("wanted"), "compare");
  }));
  all.push_back(make("fatal_error", Kind::Unit, [] {
    throw qel::FatalError("Failed to create QEL_HOME directory", "Permission denied");
  }));
  all.push_back(make("other_exception", Kind::Unit, [] { throw std::logic_error("not a stop"); }));
  // An int has no what(), so a handler for std::exception does not catch it.
  all.push_back(make("unknown_exception", Kind::Unit, [] { throw 42; }));
  all.push_back(make("on_worker_thread", Kind::Unit, [] {
    qel::check::check_that(std::this_thread::get_id() != kMainThread, "ran on the main thread");
  }));
  all.push_back(make("integration_passes", Kind::Integration, [] {}));

  // The body fails if it runs, so a run without a failure proves that it was skipped.
  Registration ignored =
      make("ignored_with_reason", Kind::Unit, [] { qel::check::fail("ran anyway"); });
  ignored.ignored = true;
  ignored.ignore_reason = "needs a network";
  all.push_back(std::move(ignored));

  Registration ignored_plain =
      make("ignored_without_reason", Kind::Unit, [] { qel::check::fail("ran anyway"); });
  ignored_plain.ignored = true;
  all.push_back(std::move(ignored_plain));

  Registration fails_as_expected =
      make("expected_failure_fails", Kind::Unit, [] { qel::check::fail("the known fault"); });
  // Part of the body's message "the known fault", and that is enough to match.
  fails_as_expected.expected_failure = "known fault";
  all.push_back(std::move(fails_as_expected));

  // Returns normally although a failure is expected, which must itself be reported as a failure.
  Registration passes_unexpectedly = make("expected_failure_passes", Kind::Unit, [] {});
  passes_unexpectedly.expected_failure = "";
  all.push_back(std::move(passes_unexpectedly));

  Registration wrong_failure =
      make("expected_failure_other_message", Kind::Unit, [] { qel::check::fail("another fault"); });
  // "another fault" does not contain this text, so the failure is not the expected one and must
  // count.
  wrong_failure.expected_failure = "known fault";
  all.push_back(std::move(wrong_failure));
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  // Held in a variable so that the registrations outlive the whole run.
  const std::vector<Registration> all = registrations();
  return qel::check::run_checks(argc, argv, all);
}
