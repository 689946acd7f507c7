// A stand-in `git` for the tests: behaves as its environment tells it to.
//
// The tests build it as `git` (`git.exe` on Windows), alone in a directory of
// its own, and put that directory first on (or alone in) PATH. Every control
// is an environment variable; an unset variable means "do nothing".
//
// Per subcommand: each FAKE_GIT_<X> below may also be given as
// FAKE_GIT_<SUB>_<X>, which wins for that subcommand. <SUB> is the first
// argument after the global options "-C <dir>", "-c <name=value>" and any
// other leading "-..." option, upper-cased with '-' turned into '_':
// `git -C /w rebase -X theirs origin/main` reads FAKE_GIT_REBASE_EXIT before
// FAKE_GIT_EXIT.
//
// In this order, the fake git:
//   FAKE_GIT_IGNORE_TERM=1   ignores SIGTERM, and so do the descendants it
//                            starts (POSIX; no effect on Windows);
//   FAKE_GIT_LOG=<path>      appends one line for this call: its arguments
//                            separated by TAB characters, ended by LF.
//   FAKE_GIT_STDOUT=<text>   writes the text to standard output;
//   FAKE_GIT_STDOUT_HEX=<hex> then the bytes given as hex digit pairs
//                            (white space between pairs is ignored), e.g.
//                            "ff fe 0a", for bytes that are not valid text;
//   FAKE_GIT_STDOUT_FILE=<path> then the whole content of that file.
//   FAKE_GIT_STDERR, FAKE_GIT_STDERR_HEX, FAKE_GIT_STDERR_FILE: the same for
//                            standard error.
//   FAKE_GIT_MODE=<mode>     then does one of:
//     argv         prints each argument after argv[0], one per line (LF);
//     argv-nul     prints each argument after argv[0], each ended by a NUL
//                  byte (exact round trip of arguments holding line ends);
//     stdin        copies standard input to standard output as it arrives,
//                  until the end of the input;
//     env          prints its environment, one NAME=value entry per line (LF);
//     fds          prints each open descriptor above 2, one per line (POSIX);
//     flood        writes FAKE_GIT_FLOOD_MIB MiB (default 16) to standard
//                  output ('o' bytes) and as many to standard error ('e'
//                  bytes), alternating in 64 KiB writes, so that a reader
//                  that drains only one stream deadlocks;
//     orphan       starts a background descendant in a session of its own
//                  (outside git's process group; on Windows, broken away from
//                  git's job) that holds standard output and error open until
//                  every reader has closed them, or at most FAKE_GIT_HOLD_MS
//                  ms (default 30000);
//     group-child  the same, but the descendant stays in git's process group
//                  (Windows: job), so that killing the group ends it.
//                  For both, FAKE_GIT_PID_FILE=<path> receives the
//                  descendant's process id as decimal text.
//   FAKE_GIT_SLEEP_MS=<n>    then sleeps n milliseconds;
//   FAKE_GIT_EXIT=<n>        and exits with status n (default 0).
// A malformed control makes it print "fake git: ..." to standard error and
// exit with status 125.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "support/wide_text_win32.h"
#include "support/windows_h.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif  // defined(_WIN32)

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "fake git: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(125);
}

#if defined(_WIN32)
using qel::test_support::to_utf16;
using qel::test_support::to_utf8;

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wide = to_utf16(name);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(n);
  return to_utf8(value);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return ::_wfopen(to_utf16(path).c_str(), to_utf16(mode).c_str());
}
#else
std::optional<std::string> env_value(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
#endif  // defined(_WIN32)

std::string subcommand_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-C" || arg == "-c") {
      ++i;  // skips the option's value
    } else if (!arg.starts_with("-")) {
      std::string key;
      for (const char c : arg) {
        key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return key;
    }
  }
  return {};
}

class Controls {
 public:
  explicit Controls(std::string subcommand) : subcommand_(std::move(subcommand)) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const {
    if (!subcommand_.empty()) {
      if (auto value = env_value("FAKE_GIT_" + subcommand_ + "_" + std::string(name))) return value;
    }
    return env_value("FAKE_GIT_" + std::string(name));
  }

  [[nodiscard]] long number(std::string_view name, long fallback) const {
    const auto text = get(name);
    if (!text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0')
      fail("FAKE_GIT_" + std::string(name) + " is not a number: " + *text);
    return value;
  }

 private:
  std::string subcommand_;
};

void write_all(std::FILE* stream, std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
    std::exit(126);
  std::fflush(stream);
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) fail("not a hex digit: " + std::string(1, c));
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  if (high >= 0) fail("odd number of hex digits");
  return bytes;
}

std::string file_content(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_stream(const Controls& controls, std::string_view name, std::FILE* stream) {
  const std::string base(name);
  if (const auto text = controls.get(base)) write_all(stream, *text);
  if (const auto hex = controls.get(base + "_HEX")) write_all(stream, from_hex(*hex));
  if (const auto path = controls.get(base + "_FILE")) write_all(stream, file_content(*path));
}

void append_log(const std::string& path, const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i == 0 ? "" : "\t") + args[i];
  line += '\n';
  std::FILE* log = open_file(path, "ab");
  if (log == nullptr) fail("cannot open log " + path);
  write_all(log, line);
  std::fclose(log);
}

void flood(long mib) {
  const std::string out_chunk(std::size_t{64} * 1024, 'o');
  const std::string err_chunk(std::size_t{64} * 1024, 'e');
  for (long i = 0; i < mib * 16; ++i) {
    write_all(stdout, out_chunk);
    write_all(stderr, err_chunk);
  }
}

void copy_stdin() {
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n > 0) write_all(stdout, std::string_view(buffer, n));
    if (n < sizeof buffer) break;
  }
}

#if defined(_WIN32)
void print_environment() {
  wchar_t* const block = ::GetEnvironmentStringsW();
  if (block == nullptr) fail("no environment block");
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    write_all(stdout, to_utf8(entry) + "\n");
  }
  ::FreeEnvironmentStringsW(block);
}

void print_descriptors() { fail("FAKE_GIT_MODE=fds is for POSIX"); }
#else
void print_environment() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    write_all(stdout, std::string(*entry) + "\n");
  }
}

void print_descriptors() {
  const long count = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (count > 0 && count < 65536 ? count : 65536); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) write_all(stdout, std::to_string(fd) + "\n");
  }
}
#endif  // defined(_WIN32)

#if !defined(_WIN32)
/// Forks a descendant that keeps standard output and error open until nobody
/// reads them any more (a write end polls POLLERR then) or `hold_ms` passed.
void leave_descendant(bool leave_group, long hold_ms, const std::optional<std::string>& pid_file) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    if (leave_group) (void)::setsid();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100))) > 0 &&
          (fds[0].revents & POLLERR) != 0 && (fds[1].revents & POLLERR) != 0) {
        break;
      }
    }
    ::_exit(0);
  }
  if (pid_file) {
    std::FILE* file = open_file(*pid_file, "wb");
    if (file == nullptr) fail("cannot write " + *pid_file);
    write_all(file, std::to_string(pid));
    std::fclose(file);
  }
}
#else
constexpr std::wstring_view kHoldFlag = L"--fake-git-hold-ms";

/// Starts this program again as a descendant that keeps standard output and
/// error open until nobody reads them any more or `hold_ms` passed; with
/// `leave_job` it breaks away from the job that git runs in.
void leave_descendant(bool leave_job, long hold_ms, const std::optional<std::string>& pid_file) {
  std::fflush(nullptr);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + std::wstring(kHoldFlag) + L" " +
                      std::to_wstring(hold_ms);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Our console, not one of its own: wine may leave a console's conhost
  // process behind when its only program is killed while starting.
  const DWORD flags = leave_job ? CREATE_BREAKAWAY_FROM_JOB : 0;
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &info)) {
    fail("cannot start the descendant: error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  if (pid_file) {
    std::FILE* file = open_file(*pid_file, "wb");
    if (file == nullptr) fail("cannot write " + *pid_file);
    write_all(file, std::to_string(info.dwProcessId));
    std::fclose(file);
  }
}

/// The descendant's part: a write of zero bytes fails once the reader of a
/// pipe has closed its end.
int hold_outputs(long hold_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
  while (std::chrono::steady_clock::now() < until) {
    DWORD written = 0;
    const bool out_open =
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr) != 0;
    const bool err_open =
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "", 0, &written, nullptr) != 0;
    if (!out_open && !err_open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
#endif  // !defined(_WIN32)

int run(const std::vector<std::string>& args);

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && argv[1] == kHoldFlag) return hold_outputs(std::wcstol(argv[2], nullptr, 10));
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run({argv + 1, argv + argc}); }
#endif  // defined(_WIN32)

namespace {

int run(const std::vector<std::string>& args) {
  const Controls controls(subcommand_of(args));

#if !defined(_WIN32)
  if (controls.get("IGNORE_TERM") == "1") (void)::signal(SIGTERM, SIG_IGN);
#endif  // !defined(_WIN32)
  if (const auto log = controls.get("LOG")) append_log(*log, args);
  write_stream(controls, "STDOUT", stdout);
  write_stream(controls, "STDERR", stderr);

  const std::string mode = controls.get("MODE").value_or("");
  if (mode == "argv" || mode == "argv-nul") {
    const char end = mode == "argv" ? '\n' : '\0';
    for (const std::string& arg : args) {
      write_all(stdout, arg);
      write_all(stdout, std::string_view(&end, 1));
    }
  } else if (mode == "stdin") {
    copy_stdin();
  } else if (mode == "env") {
    print_environment();
  } else if (mode == "fds") {
    print_descriptors();
  } else if (mode == "flood") {
    flood(controls.number("FLOOD_MIB", 16));
  } else if (mode == "orphan" || mode == "group-child") {
    leave_descendant(mode == "orphan", controls.number("HOLD_MS", 30000), controls.get("PID_FILE"));
  } else if (!mode.empty()) {
    fail("unknown FAKE_GIT_MODE: " + mode);
  }

  if (const long ms = controls.number("SLEEP_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return static_cast<int>(controls.number("EXIT", 0));
}

}  // namespace
