// Starting a program from the Windows test tools (the tests' sh.exe, the fake
// git handing a call to the real one or leaving a descendant, the platform
// tests' child): quoting, lookup on PATH, and a start that shares this
// process's standard streams and console.
#pragma once

#include <cwctype>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// The path of this process's own program.
inline std::wstring own_program() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return self;
}

/// A started program: its id, and its process handle, closed with this.
class StartedProgram {
 public:
  explicit StartedProgram(const PROCESS_INFORMATION& info)
      : process_(info.hProcess), id_(info.dwProcessId) {
    ::CloseHandle(info.hThread);
  }
  StartedProgram(StartedProgram&& other) noexcept
      : process_(std::exchange(other.process_, nullptr)), id_(other.id_) {}
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  StartedProgram& operator=(StartedProgram&&) = delete;
  ~StartedProgram() {
    if (process_ != nullptr) ::CloseHandle(process_);
  }

  [[nodiscard]] HANDLE process() const { return process_; }
  [[nodiscard]] DWORD id() const { return id_; }

 private:
  HANDLE process_;
  DWORD id_;
};

/// Starts `program` with the command line `line` (the program's own name
/// first), this process's standard handles, console and environment, and the
/// creation `flags`; the Win32 error when it cannot be started.
inline std::expected<StartedProgram, DWORD> start_sharing_streams(const wchar_t* program,
                                                                  std::wstring line,
                                                                  DWORD flags = 0) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &info)) {
    return std::unexpected(::GetLastError());
  }
  return StartedProgram(info);
}

/// Runs `program` with `args` (argv[1] on), this process's standard streams
/// and environment, and returns its exit code once it ended; the Win32 error
/// when it cannot be started.
inline std::expected<DWORD, DWORD> run_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program.wstring());
  for (const std::wstring& arg : args) line += L" " + quote_argument(arg);
  const auto started = start_sharing_streams(program.c_str(), std::move(line));
  if (!started) return std::unexpected(started.error());
  ::WaitForSingleObject(started->process(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(started->process(), &code);
  return code;
}

}  // namespace qel::testing
