// Makes a crashing Windows test executable fail: wine ends a process that dies
// of an unhandled exception with status 0, so CTest would count the crash as a
// pass. Linked into every Windows test executable.
#if !defined(_WIN32)
#error "crash_exit_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include "windows_h.h"

namespace {

LONG WINAPI exit_with_exception_code(EXCEPTION_POINTERS* info) {
  // The exception code (0xC0000005 for an access violation) becomes the exit
  // status, which wine passes on to CTest as a non-zero value.
  const DWORD code = info != nullptr && info->ExceptionRecord != nullptr
                         ? info->ExceptionRecord->ExceptionCode
                         : 1;
  ::TerminateProcess(::GetCurrentProcess(), code != 0 ? code : 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Installed before main() runs, from static initialisation.
[[maybe_unused]] const auto kInstalled = ::SetUnhandledExceptionFilter(exit_with_exception_code);

}  // namespace
