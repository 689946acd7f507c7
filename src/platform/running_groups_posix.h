// The process groups of the children that run now, noted so that a stop
// signal's handler can end them before it ends the process.
#pragma once

#include <sys/types.h>

namespace qel::platform {

/// Notes `leader`'s group from its spawn; async-signal-safe.
void note_group(pid_t leader) noexcept;

/// Forgets `leader`'s group just before it is reaped, while its id still
/// names our group and nothing else.
void forget_group(pid_t leader) noexcept;

}  // namespace qel::platform
