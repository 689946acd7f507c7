// The time limits that tests give the engine instead of the production ones:
// a loaded machine, or wine, must never turn sound work into a time-out.
#pragma once

#include <qel/pull.h>

#include <chrono>

namespace qel::testing {

/// For a command that must finish: far beyond anything a busy machine takes.
inline constexpr std::chrono::milliseconds kWorkLimit = std::chrono::minutes(10);

/// For a limit that a test means to run out while a broken command hangs,
/// when the same limit also bounds the sound commands before it (a stash and
/// a fetch of a local remote, each several programs under wine).
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(20);

/// How long a test reads a child's outputs once the child has ended: what it
/// wrote last may still be in the pipes (under wine it was lost with none),
/// and none of the tests' children leaves a descendant holding them.
inline constexpr std::chrono::milliseconds kOutputGrace = std::chrono::seconds(5);

/// The pull's options with room for any machine: a test shortens only the
/// limit it means to run out.
[[nodiscard]] inline PullOptions generous_pull_options() {
  PullOptions options;
  options.limits = {.command = kWorkLimit, .abort = kWorkLimit};
  options.lock_wait = kWorkLimit;
  return options;
}

}  // namespace qel::testing
