// A Windows child program for the platform tests: it reports its argv, echoes,
// floods, sleeps, starts a grandchild or a detached helper, or crashes, as
// the first argument says.
// A marker file, written once the program runs, lets a test wait for it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "support/spawn_win32.h"
#include "support/wide_text_win32.h"
#include "support/windows_h.h"

namespace {

using qel::testing::to_utf8;

void write_all(DWORD which, std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      std::exit(90);
    bytes.remove_prefix(written);
  }
}

void write_marker(const wchar_t* path, const std::string& text) {
  const std::wstring temp = std::wstring(path) + L".part";
  const HANDLE file =
      ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) std::exit(91);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  // Renamed into place, so that the test never reads half of it.
  if (!::MoveFileExW(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING)) std::exit(92);
}

unsigned long number(const wchar_t* text) { return std::wcstoul(text, nullptr, 0); }

// The command line that starts this program (`self`) again as `sleep <ms> <marker>`.
std::wstring sleeping_copy_line(const std::wstring& self, const wchar_t* ms,
                                const wchar_t* marker) {
  return L"\"" + self + L"\" sleep " + ms + L" \"" + marker + L"\"";
}

// Starts this program again as `sleep <ms> <marker>`, handing it our standard
// handles and our console: a console of its own would mean one more conhost
// process, which wine may leave behind when the grandchild is killed early.
void start_sleeping_copy(const wchar_t* ms, const wchar_t* marker) {
  const std::wstring self = qel::testing::own_program();
  if (!qel::testing::start_sharing_streams(self.c_str(), sleeping_copy_line(self, ms, marker))) {
    std::exit(93);
  }
}

// Starts this program again as `sleep <ms> <marker>` the way a daemon is
// started: no handles inherited and no console, so that nothing but the job
// ties it to us. Waits until the helper has written its marker.
void start_detached_helper(const wchar_t* ms, const wchar_t* marker) {
  const std::wstring self = qel::testing::own_program();
  std::wstring line = sleeping_copy_line(self, ms, marker);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info)) {
    std::exit(95);
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  while (::GetFileAttributesW(marker) == INVALID_FILE_ATTRIBUTES) ::Sleep(5);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const std::wstring_view mode = argv[1];
  if (mode == L"argv") {
    // Each argument after the mode as <byte count>:<UTF-8 bytes>.
    std::string out;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = to_utf8(argv[i]);
      out += std::to_string(arg.size()) + ":" + arg;
    }
    write_all(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"pid") {
    write_all(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()));
    return 0;
  }
  if (mode == L"echo-stdin") {
    std::string all;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      all.append(buffer, n);
    }
    write_all(STD_OUTPUT_HANDLE, all);
    write_all(STD_ERROR_HANDLE, std::to_string(all.size()));
    return 0;
  }
  if (mode == L"flood" && argc == 4) {
    // Both streams in turns of 64 KiB, so that a reader that drains only one
    // of them at a time deadlocks against the full other pipe.
    std::size_t out_left = number(argv[2]), err_left = number(argv[3]);
    std::string chunk(65536, '\0');
    std::size_t offset = 0;
    while (out_left > 0 || err_left > 0) {
      for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('a' + (offset + i) % 26);
      const std::size_t o = std::min(out_left, chunk.size()), e = std::min(err_left, chunk.size());
      write_all(STD_OUTPUT_HANDLE, std::string_view(chunk).substr(0, o));
      write_all(STD_ERROR_HANDLE, std::string_view(chunk).substr(0, e));
      out_left -= o, err_left -= e, offset += chunk.size();
    }
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(number(argv[2])));
  }
  if (mode == L"sleep" && (argc == 3 || argc == 4)) {
    // The marker (our id) tells the test that we are up and running.
    if (argc == 4) write_marker(argv[3], std::to_string(::GetCurrentProcessId()));
    ::Sleep(static_cast<DWORD>(number(argv[2])));
    return 0;
  }
  if (mode == L"env" && argc == 3) {
    wchar_t value[4096];
    const DWORD n = ::GetEnvironmentVariableW(argv[2], value, 4096);
    write_all(STD_OUTPUT_HANDLE, n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND
                                     ? "<unset>"
                                     : to_utf8({value, n}));
    return 0;
  }
  if (mode == L"grandchild" && argc == 4) {
    // A grandchild on our pipes; it writes its id to the marker file argv[3].
    write_all(STD_OUTPUT_HANDLE, "started\n");
    start_sleeping_copy(argv[2], argv[3]);
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"hold-stdout" && argc == 4) {
    // Plants a copy of our stdout in process argv[2], outside any job of ours,
    // and names the copied handle in the marker file argv[3].
    const HANDLE target =
        ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(number(argv[2])));
    HANDLE copy = nullptr;
    if (target == nullptr ||
        !::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE), target, &copy,
                           0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return 94;
    }
    write_all(STD_OUTPUT_HANDLE, "held\n");
    write_marker(argv[3], std::to_string(reinterpret_cast<std::uintptr_t>(copy)));
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"daemon" && argc == 4) {
    // Leaves a helper running (argv[2] ms, marker argv[3]) and ends at once.
    start_detached_helper(argv[2], argv[3]);
    return 0;
  }
  if (mode == L"crash-unfiltered") {
    // Without the test programs' crash filter: the system's own handling of an
    // unhandled exception decides what happens.
    ::SetUnhandledExceptionFilter(nullptr);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (mode == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  return 64;
}
