// TCP sockets on 127.0.0.1 for the servers and proxies of the tests.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace qel::servers {

/// Owns one socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// A socket listening on 127.0.0.1:`port` (0: a port the system picks).
/// Throws std::runtime_error when it cannot be made.
[[nodiscard]] Socket listen_loopback(int port, int backlog);

/// The port a listening socket is bound to.
[[nodiscard]] int local_port(const Socket& socket);

/// A connection to 127.0.0.1:`port`, or an invalid socket when refused.
[[nodiscard]] Socket connect_loopback(int port);

/// Writes all of `bytes`; false when the peer went away.
[[nodiscard]] bool send_all(const Socket& socket, std::span<const std::byte> bytes);

}  // namespace qel::servers
