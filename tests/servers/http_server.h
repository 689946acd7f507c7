// lighttpd with git's http-backend on 127.0.0.1: the smart HTTP transport.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "servers/server_process.h"
#include "support/scratch_env.h"

namespace qel::servers {

struct BasicAuth {
  std::string user, password;
};

class HttpServer {
 public:
  /// Serves the bare repositories under `repositories` at /git/NAME, fetch and
  /// push; with `auth`, only to that user (HTTP basic authentication).
  /// Throws std::runtime_error when the server does not come up.
  explicit HttpServer(const std::filesystem::path& repositories,
                      std::optional<BasicAuth> auth = std::nullopt);

  [[nodiscard]] int port() const noexcept { return port_; }
  /// "http://127.0.0.1:PORT/git/NAME".
  [[nodiscard]] std::string url(const std::string& name) const;

 private:
  testing::ScratchDir scratch_;
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
};

}  // namespace qel::servers
