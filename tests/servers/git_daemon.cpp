#include "servers/git_daemon.h"

#include <vector>

#include "servers/loopback.h"

namespace qel::servers {

GitDaemon::GitDaemon(const std::filesystem::path& base) {
  auto started = start_on_free_port(
      [&](int port) {
        return std::vector<std::string>{"git",
                                        "daemon",
                                        "--reuseaddr",
                                        "--listen=127.0.0.1",
                                        "--port=" + std::to_string(port),
                                        "--base-path=" + base.string(),
                                        "--export-all",
                                        "--enable=receive-pack",
                                        base.string()};
      },
      scratch_.path() / "daemon.log");
  process_ = std::move(started.process);
  port_ = started.port;
}

std::string GitDaemon::url(const std::string& name) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace qel::servers
