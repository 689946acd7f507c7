/*
 * Tests standard error by querying its console mode.
 */
#include "platform/handle_win32.h"
#include "platform/terminal.h"

namespace qel::platform {

bool stderr_is_terminal() noexcept {
  DWORD mode = 0;
  // The query fails for a file or pipe.
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace qel::platform
