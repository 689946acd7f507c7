// `git daemon` on 127.0.0.1: the git:// transport, fetch and push.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "servers/server_process.h"
#include "support/scratch_env.h"

namespace qel::servers {

class GitDaemon {
 public:
  /// Serves every repository under `base` at git://127.0.0.1:PORT/NAME.
  /// Throws std::runtime_error when the daemon does not come up.
  explicit GitDaemon(const std::filesystem::path& base);

  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] std::string url(const std::string& name) const;

 private:
  testing::ScratchDir scratch_;
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
};

}  // namespace qel::servers
