// Starts helper programs for the benchmarks with plain posix_spawnp: the
// floor that the engine's runner is measured against, and the plumbing
// (reference pipelines, helper processes) around the measurements.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix_fd.h"

namespace qel::bench {

using platform::posix::Fd;
using platform::posix::retry_on_eintr;

/// A pipe whose both ends are close-on-exec; dup2 onto a child's standard
/// stream clears the flag on that copy only.
struct Pipe {
  Fd read_end, write_end;
};
[[nodiscard]] std::expected<Pipe, std::error_code> make_pipe();

/// /dev/null opened for reading and writing, close-on-exec.
[[nodiscard]] std::expected<Fd, std::error_code> open_null();

/// Where a child's three standard streams go; each fd is dup2'ed as given.
struct ChildFds {
  int in = -1, out = -1, err = -1;
};

/// Starts `argv[0]` from the search path with the given streams and the
/// process environment (`env` when not empty: "NAME=value" entries).
[[nodiscard]] std::expected<pid_t, std::error_code> start_child(
    const std::vector<std::string>& argv, ChildFds fds, const std::vector<std::string>& env = {});

/// How a child ended, with the resources it used (wait4).
struct Ended {
  int status = 0;  // as from waitpid
  rusage usage{};
  [[nodiscard]] bool success() const noexcept;
};
[[nodiscard]] std::expected<Ended, std::error_code> wait_child(pid_t pid);

/// Reads two descriptors concurrently (poll), each to its end.
[[nodiscard]] std::expected<void, std::error_code> drain(int out_fd, std::string& out, int err_fd,
                                                         std::string& err);

/// A finished run with both outputs captured.
struct Captured {
  Ended ended;
  std::string out, err;
};

/// The floor: posix_spawnp of `argv` with standard input from /dev/null and
/// both outputs into pipes, both read to their ends, then waitpid. Nothing
/// else: no thread, no time limit, no decoding.
[[nodiscard]] std::expected<Captured, std::error_code> run_captured(
    const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

/// `git` with `args` through run_captured: its standard output, or
/// std::runtime_error naming the command and its standard error. Most callers
/// run it for its effect and drop the output.
std::string git_checked(const std::vector<std::string>& args);

/// Runs `script` in sh through run_captured and returns the time it took in
/// nanoseconds; `ok` turns false when it did not succeed.
[[nodiscard]] double time_sh(const std::string& script, bool& ok);

/// The process environment with `overrides` ("NAME=value") put in place of
/// the variables of the same names.
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

}  // namespace qel::bench
