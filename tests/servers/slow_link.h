// Links that misbehave on demand, in-process on 127.0.0.1: a proxy that passes
// bytes at a fixed rate, and a host that takes connections and never answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "servers/socket.h"

namespace qel::servers {

/// Wakes every thread that waits on it, for good, once raised.
class StopPipe {
 public:
  StopPipe();
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  ~StopPipe();
  void raise() noexcept;
  /// The end to poll for reading: readable once raised.
  [[nodiscard]] int fd() const noexcept { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

/// Relays each connection to 127.0.0.1:`target_port`, both directions
/// together held to `bytes_per_second`. Stops, closes every connection and
/// joins its threads when the guard ends.
class ThrottledProxy {
 public:
  ThrottledProxy(int target_port, std::uint64_t bytes_per_second);
  ThrottledProxy(const ThrottledProxy&) = delete;
  ThrottledProxy& operator=(const ThrottledProxy&) = delete;
  ~ThrottledProxy();

  [[nodiscard]] int port() const noexcept { return port_; }
  /// Bytes passed so far, both directions.
  [[nodiscard]] std::uint64_t relayed() const noexcept { return relayed_.load(); }

 private:
  void accept_loop();
  void relay(Socket client);

  int target_port_;
  std::uint64_t rate_;
  Socket listener_;
  int port_ = 0;
  StopPipe stop_;
  std::atomic<std::uint64_t> relayed_{0};
  std::mutex relays_mutex_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

/// Listens on 127.0.0.1 and never reads or writes: the system completes each
/// connection, and the client then waits for an answer that never comes.
class SilentHost {
 public:
  SilentHost();
  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  Socket listener_;
  int port_ = 0;
};

}  // namespace qel::servers
