#include "platform/identity.h"

#if defined(_WIN32)
#error "identity_posix.cpp is for POSIX"
#endif  // defined(_WIN32)

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace qel::platform {

std::string account_name() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  // A buffer too small for the entry is the one failure worth another try.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return {};
  return found->pw_name;
}

std::string host_name() {
  // 255 bytes is the longest name POSIX hosts hand out, plus the NUL.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace qel::platform
