// `git daemon` on 127.0.0.1: the git:// transport, fetch and push.
#pragma once

#include <filesystem>
#include <string>

#include "servers/loopback.h"

namespace qel::servers {

class GitDaemon : public LoopbackServer {
 public:
  /// Serves every repository under `base` at git://127.0.0.1:PORT/NAME.
  /// Throws std::runtime_error when the daemon does not come up.
  explicit GitDaemon(const std::filesystem::path& base);

  [[nodiscard]] std::string url(const std::string& name) const;
};

}  // namespace qel::servers
