/*
 * Asks isatty about descriptor 2; a file or pipe gives false.
 */
#include <unistd.h>

#include "platform/terminal.h"

namespace qel::platform {

bool stderr_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qel::platform
