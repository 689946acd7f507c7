// Starting a program from the Windows test tools (the tests' sh.exe, the fake
// git handing a call to the real one): quoting, lookup on PATH, and a run that
// shares this process's standard streams and waits for the program to end.
#pragma once

#include <cwctype>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows_h.h"

namespace qel::testing {

/// One argument quoted by the MSVC runtime's rules, so that the program's
/// command-line parser gives back exactly `arg`.
inline std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote they are doubled too.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

/// The environment variable's value; nullopt when it is unset.
inline std::optional<std::wstring> env_wide(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

/// The program `name` as Windows would start it from a command: a name with a
/// directory part is taken as it is, any other is looked up on PATH; ".exe" is
/// added when the name has no extension.
inline std::optional<std::filesystem::path> find_program(std::wstring_view name) {
  std::filesystem::path wanted{std::wstring(name)};
  if (!wanted.has_extension()) wanted += L".exe";
  std::error_code error;
  if (name.find_first_of(L"\\/:") != std::wstring_view::npos) {
    if (std::filesystem::is_regular_file(wanted, error)) return wanted;
    return std::nullopt;
  }
  const std::wstring path = env_wide(L"PATH").value_or(L"");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    if (end > start) {
      std::filesystem::path candidate =
          std::filesystem::path(path.substr(start, end - start)) / wanted;
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

/// Runs `program` with `args` (argv[1] on), this process's standard streams
/// and environment, and returns its exit code once it ended; the Win32 error
/// when it cannot be started.
inline std::expected<DWORD, DWORD> run_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program.wstring());
  for (const std::wstring& arg : args) line += L" " + quote_argument(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return std::unexpected(::GetLastError());
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  return code;
}

}  // namespace qel::testing
