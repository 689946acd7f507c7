// A stand-in `git` that writes a large output on both streams at once and
// exits 0: 256 MiB to standard output and 64 MiB to standard error by default
// (QEL_BENCH_SPEW_STDOUT / QEL_BENCH_SPEW_STDERR override the byte counts).
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/posix_fd.h"

namespace {

std::size_t bytes_from_env(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Writes `count` bytes of `block` (repeated) to `fd`; false when the reader went away.
bool spew(int fd, const std::string& block, std::size_t count) {
  while (count > 0) {
    std::size_t want = count < block.size() ? count : block.size();
    const ssize_t wrote =
        qel::platform::posix::retry_on_eintr([&] { return ::write(fd, block.data(), want); });
    if (wrote < 0) return false;
    count -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

int main() {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t out_bytes = bytes_from_env("QEL_BENCH_SPEW_STDOUT", 256 * kMiB);
  const std::size_t err_bytes = bytes_from_env("QEL_BENCH_SPEW_STDERR", 64 * kMiB);

  // Plain ASCII lines, so decoding the output as UTF-8 changes nothing.
  std::string block;
  block.reserve(kMiB);
  for (std::size_t i = 0; i < kMiB; ++i)
    block += i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);

  bool err_ok = true;
  std::thread err_writer([&] { err_ok = spew(2, block, err_bytes); });
  bool out_ok = spew(1, block, out_bytes);
  err_writer.join();
  return out_ok && err_ok ? 0 : 1;
}
