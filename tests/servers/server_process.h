// A server program the test itself starts, in a process group of its own, and
// ends with everything it started when the guard goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qel::servers {

class ServerProcess {
 public:
  /// Starts `argv` (argv[0] an absolute path or a name on PATH) with standard
  /// input from the null device and both outputs appended to `log`. Throws
  /// std::runtime_error when it cannot start.
  ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  /// SIGTERM to the group, SIGKILL when it has not ended within a few seconds,
  /// then the leader is reaped and whatever of the group is left is killed.
  ~ServerProcess();

  /// False once the server has ended (it is reaped then).
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace qel::servers
