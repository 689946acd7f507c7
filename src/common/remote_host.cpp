/*
 * Splits a remote's URL into host and port by scanning the text alone. A URL with "://" is cut
 * down to its authority, and anything else is tried as scp's form. An empty host is the shared
 * signal for "no host": display then gives its fallback, and may_use_ssh takes a URL without a
 * scheme as a path unless it holds "::".
 */
#include "common/remote_host.h"

#include <cstddef>

#include "common/text.h"

namespace qel {

std::string RemoteHost::display(std::string_view fallback) const {
  if (host.empty()) return std::string(fallback);
  if (port.empty()) return host;
  return concat({host, ":", port});
}

std::string RemoteHost::ssh_target() const {
  if (port.empty()) return host;
  return concat({"-p ", port, " ", host});
}

RemoteHost remote_host(std::string_view url) {
  RemoteHost out;
  std::string_view authority;
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    if (url.substr(0, scheme_end) == "file") return out;
    authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
  } else {
    // scp's form has its colon before any slash; "C:\dir" is a drive.
    const std::size_t colon = url.find(':');
    const std::size_t slash = url.find_first_of("/\\");
    // "./a:b" is a path too: its slash at 1 comes before its colon at 3.
    if (colon == std::string_view::npos || colon < 2 ||
        (slash != std::string_view::npos && slash < colon)) {
      return out;
    }
    out.host = std::string(url.substr(0, colon));
    if (const std::size_t at = out.host.rfind('@'); at != std::string::npos)
      out.host.erase(0, at + 1);
    return out;
  }
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // Must come before the plain colon search, as an IPv6 address has colons of its own: "[::1]:22"
  // gives host "::1" and port "22".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return out;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
    return out;
  }
  const std::size_t colon = authority.find(':');
  out.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  return out;
}

bool may_use_ssh(std::string_view url) {
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, scheme_end);
    return scheme != "file" && scheme != "http" && scheme != "https" && scheme != "git";
  }
  // The "::" test catches helper forms in which remote_host finds no host, such as "x::y" with its
  // colon at 1.
  return url.find("::") != std::string_view::npos || !remote_host(url).host.empty();
}

}  // namespace qel
