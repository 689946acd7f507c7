/*
 * Asks Windows for the account name, host name and process id, giving UTF-8 names, or an empty one
 * when the query fails.
 */
#include "platform/identity.h"

#if !defined(_WIN32)
#error "identity_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include <array>

#include "platform/handle_win32.h"
#include "platform/utf16.h"

namespace qel::platform {

std::string account_name() {
  // UNLEN + 1 characters hold every account name.
  std::array<wchar_t, 257> name{};
  DWORD size = static_cast<DWORD>(name.size());
  if (GetUserNameW(name.data(), &size) == 0 || size == 0) return {};
  // On success the size counts the NUL: "anna" gives 5, so 4 characters are kept.
  return win32::narrow_lossy(std::wstring_view(name.data(), size - 1));
}

std::string host_name() {
  std::array<wchar_t, 256> name{};
  DWORD size = static_cast<DWORD>(name.size());
  if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0) return {};
  // Unlike GetUserNameW, a successful call leaves the NUL out of the size.
  return win32::narrow_lossy(std::wstring_view(name.data(), size));
}

unsigned long process_id() noexcept { return GetCurrentProcessId(); }

}  // namespace qel::platform
