#include "servers/loopback.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "servers/socket.h"

namespace qel::servers {

namespace {

constexpr int kAttempts = 5;
// How long a server may take to listen. Generous: a loaded machine starts
// sshd slowly, and a server that ends early is noticed at once anyway.
constexpr auto kStartLimit = std::chrono::seconds(60);

}  // namespace

int free_port() {
  const Socket socket = listen_loopback(0, 1);
  return local_port(socket);
}

bool accepts_connections(int port) { return connect_loopback(port).valid(); }

Started start_on_free_port(const std::function<std::vector<std::string>(int port)>& argv_for,
                           const std::filesystem::path& log) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int port = free_port();
    auto process = std::make_unique<ServerProcess>(argv_for(port), log);
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (process->running() && std::chrono::steady_clock::now() < until) {
      if (accepts_connections(port)) return {std::move(process), port};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (process->running()) break;
  }
  throw std::runtime_error("the server did not come up; its log: " + log.string());
}

}  // namespace qel::servers
