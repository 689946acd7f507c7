// Ports on 127.0.0.1 for the servers the tests start, and the start itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/server_process.h"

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

}  // namespace qel::servers
