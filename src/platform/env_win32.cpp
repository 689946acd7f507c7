// The process environment on Windows: the live block of GetEnvironmentVariableW
// and SetEnvironmentVariableW, not the C runtime's copy taken at start-up.
#if !defined(_WIN32)
#error "env_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include "platform/env.h"
#include "platform/handle_win32.h"
#include "platform/utf16.h"

namespace qel::platform {
namespace {

// Names that the environment block cannot hold: an empty one, or one with '='
// past its first character ("=C:" style names are Windows' own).
[[nodiscard]] bool usable_name(std::string_view name) noexcept {
  return !name.empty() && name.find('=', 1) == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Refused rather than replaced by U+FFFD: the lossy form would set another
// value than the caller's, or name another variable. POSIX keeps such bytes
// as they are; UTF-16 has no room for them.
[[nodiscard]] std::error_code not_unicode() noexcept {
  return win32::win32_error(ERROR_NO_UNICODE_TRANSLATION);
}

}  // namespace

std::expected<std::string, EnvError> get_env(std::string_view name) {
  if (!usable_name(name)) return std::unexpected(EnvError::Unset);
  // No variable that set_env() can make has such a name.
  const auto exact_name = win32::widen_exact(name);
  if (!exact_name) return std::unexpected(EnvError::Unset);
  const std::wstring& wide_name = *exact_name;
  std::wstring value(128, L'\0');
  for (;;) {
    // A set but empty variable also returns 0; only the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvError::Unset);
      value.clear();
      break;
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating null when the buffer was short
  }
  auto text = win32::narrow(value);
  if (!text) return std::unexpected(EnvError::NotUnicode);
  return std::move(*text);
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  if (!usable_name(name) || value.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto wide_name = win32::widen_exact(name);
  const auto wide_value = win32::widen_exact(value);
  if (!wide_name || !wide_value) return std::unexpected(not_unicode());
  if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
    return std::unexpected(win32::last_error());
  }
  return {};
}

std::expected<void, std::error_code> unset_env(std::string_view name) {
  if (!usable_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto wide_name = win32::widen_exact(name);
  if (!wide_name) return std::unexpected(not_unicode());
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(win32::last_error());
  }
  return {};
}

std::string_view describe(EnvError error) noexcept {
  switch (error) {
    case EnvError::Unset: return "not set";
    case EnvError::NotUnicode: return "not valid Unicode";
  }
  return "not set";
}

}  // namespace qel::platform
