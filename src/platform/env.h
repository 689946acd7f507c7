// Reads and changes process environment variables as UTF-8 text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

enum class EnvError { Unset, NotUnicode };

/// The variable's value as UTF-8, or why there is none. Reads the live
/// environment on every call.
[[nodiscard]] std::expected<std::string, EnvError> get_env(std::string_view name);

/// Sets or removes a variable for the whole process. On Windows a name or
/// value that is not valid UTF-8 is refused (ERROR_NO_UNICODE_TRANSLATION),
/// and the change is made to the process's environment block, which child
/// processes, get_env() and GetEnvironmentVariableW see; the C runtime's
/// getenv() reads its own copy, taken at start-up, and does not see it.
[[nodiscard]] std::expected<void, std::error_code> set_env(std::string_view name,
                                                           std::string_view value);
[[nodiscard]] std::expected<void, std::error_code> unset_env(std::string_view name);

/// Describes the error for messages: "not set" or "not valid Unicode".
[[nodiscard]] std::string_view describe(EnvError error) noexcept;

}  // namespace qel::platform
