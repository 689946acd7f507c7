// Ports on 127.0.0.1 for the servers the tests start, the start itself, and
// what each such server holds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/server_process.h"
#include "support/scratch_env.h"

namespace qel::servers {

/// A port of 127.0.0.1 that was free a moment ago (the system's choice).
[[nodiscard]] int free_port();

/// True when a TCP connection to 127.0.0.1:`port` is accepted.
[[nodiscard]] bool accepts_connections(int port);

struct Started {
  std::unique_ptr<ServerProcess> process;
  int port = 0;
};

/// Starts the server that `argv_for(port)` describes on a free port and waits
/// until it accepts connections. A server that ends first (another program
/// took the port meanwhile) is started again on another port, a few times.
/// Throws std::runtime_error naming `log` when it never comes up.
[[nodiscard]] Started start_on_free_port(
    const std::function<std::vector<std::string>(int port)>& argv_for,
    const std::filesystem::path& log);

/// What every test server holds: a scratch directory for its configuration,
/// keys and log, and the process serving on its port, which ends before the
/// directory goes.
class LoopbackServer {
 public:
  [[nodiscard]] int port() const noexcept { return started_.port; }

 protected:
  [[nodiscard]] const std::filesystem::path& scratch() const { return scratch_.path(); }
  /// Starts the server as start_on_free_port does; once per server.
  void start(const std::function<std::vector<std::string>(int port)>& argv_for,
             const std::filesystem::path& log) {
    started_ = start_on_free_port(argv_for, log);
  }

 private:
  testing::ScratchDir scratch_;
  Started started_;
};

}  // namespace qel::servers
