// POSIX building blocks of the platform layer: EINTR retry and an owned file descriptor.
#pragma once

#if defined(_WIN32)
#error "posix_fd.h is for POSIX"
#endif  // defined(_WIN32)

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qel::platform::posix {

/// Calls `call` again for as long as it fails with EINTR: a signal handler
/// that interrupts a read, a write or an fsync is no reason to give up.
template <class Call>
[[nodiscard]] auto retry_on_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

/// The error the last failed system call left in errno.
[[nodiscard]] inline std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

/// An owned file descriptor; closed when the owner goes.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

  /// Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Closes now and reports the error: some file systems report a failed
  /// write only here, and a lost close error is lost data.
  [[nodiscard]] std::error_code close_checked() noexcept {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_ = -1;
};

}  // namespace qel::platform::posix
