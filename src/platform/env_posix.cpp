#include "platform/env.h"

#if defined(_WIN32)
#error "env_posix.cpp is for POSIX"
#endif  // defined(_WIN32)

#include <cerrno>
#include <cstdlib>

#include "platform/utf8.h"

namespace qel::platform {
namespace {

// setenv and unsetenv take C strings: a name with '=' or a NUL, or a value
// with a NUL, would silently name or set something else.
[[nodiscard]] bool is_valid_name(std::string_view name) noexcept {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

[[nodiscard]] std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, EnvError> get_env(std::string_view name) {
  if (!is_valid_name(name)) return std::unexpected(EnvError::Unset);
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvError::Unset);
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError::NotUnicode);
  return text;
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  if (!is_valid_name(name) || value.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // The environment is process-wide by nature; callers that change it while
  // other threads read it serialise that themselves.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> unset_env(std::string_view name) {
  if (!is_valid_name(name))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as for setenv above.
  if (::unsetenv(std::string(name).c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::string_view describe(EnvError error) noexcept {
  switch (error) {
    case EnvError::Unset: return "not set";
    case EnvError::NotUnicode: return "not valid Unicode";
  }
  return "unknown environment error";
}

}  // namespace qel::platform
