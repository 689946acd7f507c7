// Whether a standard stream goes to a terminal (a console on Windows).
#pragma once

namespace qel::platform {

/// True when standard error is a terminal, so that progress may be shown there.
[[nodiscard]] bool stderr_is_terminal() noexcept;

}  // namespace qel::platform
