// Runs the built `qel` executable for the command-line tests: to its end with
// both outputs captured, or (POSIX) in the background with its outputs in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::cli_test {

/// The executable under test (QEL_EXECUTABLE from CMake).
[[nodiscard]] std::filesystem::path qel_executable();

struct Ran {
  int code = -1;
  std::string out, err;
};

/// Runs `qel` with `args` and standard input from the null device.
[[nodiscard]] Ran run_qel(const std::vector<std::string>& args);

#if !defined(_WIN32)
/// A `qel` started in the background, standard output and error into files;
/// killed and reaped when the guard ends.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::filesystem::path& out_file,
             const std::filesystem::path& err_file);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  /// Sends the signal (SIGTERM, SIGINT) to the process.
  void signal(int number) const;
  /// The exit code once it ended within `limit` (128 + the signal number when
  /// a signal ended it), nullopt when it still runs.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};
#endif  // !defined(_WIN32)

/// Waits at most `limit` for `ready` to hold, checking every few milliseconds.
template <class Ready>
[[nodiscard]] bool eventually(std::chrono::milliseconds limit, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qel::cli_test
