// lighttpd with git's http-backend on 127.0.0.1: the smart HTTP transport.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "servers/loopback.h"

namespace qel::servers {

struct BasicAuth {
  std::string user, password;
};

class HttpServer : public LoopbackServer {
 public:
  /// Serves the bare repositories under `repositories` at /git/NAME, fetch and
  /// push; with `auth`, only to that user (HTTP basic authentication).
  /// Throws std::runtime_error when the server does not come up.
  explicit HttpServer(const std::filesystem::path& repositories,
                      std::optional<BasicAuth> auth = std::nullopt);

  /// "http://127.0.0.1:PORT/git/NAME".
  [[nodiscard]] std::string url(const std::string& name) const;

  /// One line a request: "EPOCH-SECONDS METHOD PATH BYTES-IN BYTES-OUT", the
  /// bytes as on the wire, headers included.
  [[nodiscard]] std::filesystem::path access_log() const;
};

}  // namespace qel::servers
