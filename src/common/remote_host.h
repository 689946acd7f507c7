// The host that a remote's URL names, for messages that tell the user where
// to look.
#pragma once

#include <string>
#include <string_view>

namespace qel {

/// The host and port of a remote: both empty for a path or a file:// URL.
struct RemoteHost {
  std::string host;
  std::string port;  // empty: the transport's own

  /// "host" or "host:port"; `fallback` for a remote without a host.
  [[nodiscard]] std::string display(std::string_view fallback) const;
  /// What to type to reach it with ssh: "host" or "-p port host".
  [[nodiscard]] std::string ssh_target() const;
};

/// The host of `url` in git's forms: "scheme://[user@]host[:port]/path" (a
/// bracketed IPv6 address too) and scp's "[user@]host:path"; none for a path.
[[nodiscard]] RemoteHost remote_host(std::string_view url);

/// False when git reaches `url` without ssh: a path, file://, http(s)://,
/// git://. Any other form (ssh's, scp's, a remote helper's) may use it.
[[nodiscard]] bool may_use_ssh(std::string_view url);

}  // namespace qel
