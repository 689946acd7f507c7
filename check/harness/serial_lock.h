// Process-wide named locks that serialise checks touching shared process state.
#pragma once

#include <mutex>
#include <string_view>

namespace qel::check {

/// The lock of that name, made on first use and kept for the life of the
/// process; the same name always gives the same lock. Re-entrant for the
/// thread that holds it. The empty name is the lock shared by every check
/// that asks for serialisation without naming one. Safe from any thread.
[[nodiscard]] std::recursive_mutex& serial_lock(std::string_view name);

}  // namespace qel::check
