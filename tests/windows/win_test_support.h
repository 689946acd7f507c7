// Helpers shared by the Windows platform tests: the child program's path and
// waiting for a marker file the child writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/windows_h.h"

namespace qel::testing {

/// The directory of the running test executable.
inline std::filesystem::path own_directory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

/// The child program built beside the tests (tests/windows/child_win32.cpp).
inline std::filesystem::path child_program() { return own_directory() / L"qel_win_child.exe"; }

/// The marker file's text once it exists; nullopt after a generous minute, so
/// that a loaded machine never fails the test by being slow.
inline std::optional<std::string> wait_for_marker(const std::filesystem::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char buffer[64];
      DWORD n = 0;
      ::ReadFile(file, buffer, sizeof buffer, &n, nullptr);
      ::CloseHandle(file);
      return std::string(buffer, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

/// Whether the process with this id has ended, waiting for it a generous while.
inline bool process_ended(DWORD id) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return true;  // gone already
  const bool ended = ::WaitForSingleObject(process, 60'000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace qel::testing
