#include <qel/git.h>
#include <qel/stop_token.h>

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/git_run.h"
#include "common/text.h"

namespace qel {
namespace {

/// An operating-system error as `Os { code: N, message: "..." }`; an error of
/// another category also names that category.
[[nodiscard]] std::string error_code_debug_form(const std::error_code& error) {
  const std::string code = std::to_string(error.value());
  const std::string message = quoted(error.message());
  const std::error_category& category = error.category();
  if (category == std::system_category() || category == std::generic_category()) {
    return "Os { code: " + code + ", message: " + message + " }";
  }
  return "Error { category: " + quoted(category.name()) + ", code: " + code +
         ", message: " + message + " }";
}

}  // namespace

std::string debug_form(const GitError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SpawnFailed>) {
          return "SpawnFailed";
        } else if constexpr (std::is_same_v<E, Timeout>) {
          if (!e.no_progress) return "Timeout";
          return "Timeout { no_progress_ms: " + std::to_string(e.idle.count()) + " }";
        } else if constexpr (std::is_same_v<E, Nonzero>) {
          return "Nonzero { stderr: " + quoted(e.stderr_text) + " }";
        } else {
          static_assert(std::is_same_v<E, Io>);
          return "Io(" + error_code_debug_form(e.error) + ")";
        }
      },
      error);
}

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> stdin_text,
                                             std::chrono::nanoseconds limit) {
  auto result = run_git_stoppable(args, stdin_text, limit, StopToken{});
  if (result) return std::move(*result);
  // Without a stop token nothing can cancel the run.
  return std::unexpected(git_error(result.error()).value_or(Timeout{}));
}

}  // namespace qel
