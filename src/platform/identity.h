// The names of the account the process runs as and of the machine it runs on,
// and the process's id.
#pragma once

#include <string>

namespace qel::platform {

/// The login name of the account the process runs as, as UTF-8; empty when
/// the system cannot tell.
[[nodiscard]] std::string account_name();

/// The machine's host name, as UTF-8; empty when the system cannot tell.
[[nodiscard]] std::string host_name();

/// This process's id.
[[nodiscard]] unsigned long process_id() noexcept;

}  // namespace qel::platform
