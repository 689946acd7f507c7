// Runs registered checks under GoogleTest, each body on a worker thread of its own.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace qel::check {

/// What a check is; it names the GoogleTest suite the check is listed under.
enum class Kind {
  Unit,         // "unit": a check of one piece inside the engine
  Integration,  // "integration": an executable of its own driving the engine
};

/// The suite name of a kind: "unit" or "integration".
[[nodiscard]] std::string_view suite_name(Kind kind) noexcept;

/// One check. A body that returns normally passes; one that throws
/// (CheckFailure, FatalError or anything else) fails with the exception's text.
struct Registration {
  std::string name;
  bool ignored = false;
  std::optional<std::string> ignore_reason;  // shown with the skip, if any
  // When set, the check passes only if the body fails, and, unless the text is
  // empty, only with a message containing it.
  std::optional<std::string> expected_failure;
  Kind kind = Kind::Unit;
  std::function<void()> body;
  // Where the check is written (pass std::source_location::current() there);
  // failures without a line of their own (FatalError, other exceptions) are
  // reported at it.
  std::source_location where = std::source_location::current();
};

/// Hands the registrations to GoogleTest and runs the ones selected by its
/// command line (--gtest_filter, --gtest_list_tests, --gtest_output, ...).
/// Returns the process exit code: 0 when every selected check passed or was
/// skipped, non-zero when one failed or the command line was wrong.
[[nodiscard]] int run_checks(int argc, char** argv, std::span<const Registration> registrations);

}  // namespace qel::check
