/*
 * Runs `git daemon` over a directory of repositories through the start and retry logic of
 * LoopbackServer, and builds the URLs that reach it.
 */
#include "servers/git_daemon.h"

#include <vector>

#include "servers/loopback.h"

namespace qel::servers {

GitDaemon::GitDaemon(const std::filesystem::path& base) {
  start(
      [&](int port) {
        // Built anew for each attempt, because a retry brings another port. The last argument
        // limits the daemon to repositories below `base`.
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
      scratch() / "daemon.log");
}

std::string GitDaemon::url(const std::string& name) const {
  return "git://127.0.0.1:" + std::to_string(port()) + "/" + name;
}

}  // namespace qel::servers
