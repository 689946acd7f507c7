/*
 * Provides a rate-limited TCP proxy and a host that never answers. The proxy's acceptor thread
 * starts one relay thread per connection, and each relay copies bytes both ways, delaying them to
 * keep the rate. Every wait also polls the shared stop pipe, so raising it once ends all threads.
 */
#include "servers/slow_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>
#include <stdexcept>

namespace qel::servers {

namespace {

// Small pieces keep the flow steady rather than a burst each second.
constexpr std::uint64_t kPiecesPerSecond = 20;

// Waits for `fds` (and the stop pipe, the last entry) at most `timeout`;
// false once the stop was raised.
bool wait_for(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
  int ready = 0;
  do {
    ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // A timeout leaves `ready` at 0 and counts as success; only the stop or a failed poll gives
  // false.
  return ready >= 0 && (fds.back().revents & POLLIN) == 0;
}

}  // namespace

StopPipe::StopPipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

StopPipe::~StopPipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void StopPipe::raise() noexcept {
  const char byte = 0;
  // Never read: the pipe stays readable for every poll that follows.
  while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// The rate is at least 1 because relay() divides by it. The acceptor is the last member, so all
// that its thread uses exists before it starts.
ThrottledProxy::ThrottledProxy(int target_port, std::uint64_t bytes_per_second)
    : target_port_(target_port),
      rate_(std::max<std::uint64_t>(bytes_per_second, 1)),
      listener_(listen_loopback(0, 16)),
      port_(local_port(listener_)),
      acceptor_([this] { accept_loop(); }) {}

// The stop comes first, since the acceptor and the relays otherwise wait without limit.
ThrottledProxy::~ThrottledProxy() {
  stop_.raise();
  acceptor_.join();
  // The acceptor has ended: nothing adds to relays_ any more.
  for (auto& thread : relays_) thread.join();
}

void ThrottledProxy::accept_loop() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener_.fd(), POLLIN, 0}, pollfd{stop_.fd(), POLLIN, 0}};
    if (!wait_for(fds, std::chrono::milliseconds(-1))) return;
    Socket client{::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC)};
    if (!client.valid()) continue;
    const std::scoped_lock lock(relays_mutex_);
    // The thread takes over the client socket, which closes when its relay returns.
    relays_.emplace_back([this, c = std::move(client)]() mutable { relay(std::move(c)); });
  }
}

void ThrottledProxy::relay(Socket client) {
  const Socket upstream = connect_loopback(target_port_);
  if (!upstream.valid()) return;
  // At 100,000 bytes per second a piece is 5,000 bytes; below 20 the division gives 0, so 1 is
  // used.
  const std::size_t piece =
      static_cast<std::size_t>(std::max<std::uint64_t>(rate_ / kPiecesPerSecond, 1));
  std::vector<std::byte> buffer(std::min<std::size_t>(piece, std::size_t{64} * 1024));
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t passed = 0;
  for (;;) {
    std::array<pollfd, 3> fds{pollfd{client.fd(), POLLIN, 0}, pollfd{upstream.fd(), POLLIN, 0},
                              pollfd{stop_.fd(), POLLIN, 0}};
    if (!wait_for(fds, std::chrono::milliseconds(-1))) return;
    for (std::size_t side = 0; side < 2; ++side) {
      // Hang-ups and errors also lead to recv, which then reports the end.
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const Socket& from = side == 0 ? client : upstream;
      const Socket& to = side == 0 ? upstream : client;
      const ssize_t got = ::recv(from.fd(), buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // either end closed: close both
      // One count for both directions, so they share the rate. At 100,000 bytes per second, 5,000
      // bytes passed are due 50 ms after the start.
      passed += static_cast<std::uint64_t>(got);
      // Hold the bytes until the rate allows them.
      const auto due = started + std::chrono::microseconds(passed * 1'000'000 / rate_);
      // Rounded up, so that no piece leaves before it is due.
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (wait.count() > 0) {
        std::array<pollfd, 1> stop{pollfd{stop_.fd(), POLLIN, 0}};
        // Polls the stop pipe alone: this is a sleep that a stop cuts short.
        if (!wait_for(stop, wait)) return;
      }
      if (!send_all(to, std::span(buffer.data(), static_cast<std::size_t>(got)))) return;
      relayed_ += static_cast<std::uint64_t>(got);
    }
  }
}

// Port 0 lets the system choose, and local_port then reads the choice.
SilentHost::SilentHost() : listener_(listen_loopback(0, 64)), port_(local_port(listener_)) {}

}  // namespace qel::servers
