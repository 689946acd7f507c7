// A stand-in `git` for the tests: behaves as its environment tells it to.
//
// The tests build it as `git` (`git.exe` on Windows), alone in a directory of
// its own, and put that directory first on (or alone in) PATH. Every control
// is an environment variable; an unset variable means "do nothing".
//
// Per subcommand: each FAKE_GIT_<X> below may also be given as
// FAKE_GIT_<SUB>_<X>, which wins for that subcommand, and as
// FAKE_GIT_<SUB>_<ARG>_<X>, which wins over both when the subcommand's first
// argument is <ARG>. <SUB> is the first argument after the global options
// "-C <dir>", "-c <name=value>" and any other leading "-..." option; both are
// upper-cased with '-' turned into '_', <ARG> without its leading dashes:
// `git -C /w rebase --abort` reads FAKE_GIT_REBASE_ABORT_EXIT, then
// FAKE_GIT_REBASE_EXIT, then FAKE_GIT_EXIT. And when FAKE_GIT_MATCH=<text> is
// part of the call's arguments joined by spaces, FAKE_GIT_MATCH_<X> wins over
// all of them.
//
// In this order, the fake git:
//   FAKE_GIT_IGNORE_TERM=1   ignores SIGTERM, and so do the descendants it
//                            starts (POSIX; no effect on Windows);
//   FAKE_GIT_LOG=<path>      appends one line for this call: its arguments
//                            separated by TAB characters, ended by LF.
//   FAKE_GIT_ENV_LOG=<path>  appends one line with the value of the variable
//                            that FAKE_GIT_ENV_LOG_NAME names ("<unset>" when
//                            it is unset), ended by LF.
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
//     drip         writes one '.' to standard error every FAKE_GIT_DRIP_MS
//                  ms (default 100), FAKE_GIT_DRIP_COUNT times (default 10):
//                  a transfer that is slow but never stalls;
//     group-child  the same, but the descendant stays in git's process group
//                  (Windows: job), so that killing the group ends it.
//                  For both, FAKE_GIT_PID_FILE=<path> receives the
//                  descendant's process id as decimal text.
//   FAKE_GIT_SLEEP_MS=<n>    then sleeps n milliseconds;
//   FAKE_GIT_EXIT=<n>        and exits with status n (default 0).
//   FAKE_GIT_REAL=<path>     unless FAKE_GIT_EXIT is given for this call, then
//                            runs that program (a real git) with the same
//                            arguments and standard streams, and exits with its
//                            status; FAKE_GIT_REAL_PATH=<text> is its PATH,
//                            and FAKE_GIT_REAL_CONFIG=<name=value> is given to
//                            it as "-c <name=value>" before the arguments.
//   FAKE_GIT_THEN_SLEEP_MS=<n> then sleeps n milliseconds more, so that a call
//                            does its real work and then hangs.
//   FAKE_GIT_VANISH=1        and last renames its own program file away, so
//                            that no git is left to start for the next call.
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

#include "support/spawn_win32.h"
#include "support/wide_text_win32.h"
#include "support/windows_h.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif  // defined(_WIN32)

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "fake git: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(125);
}

#if defined(_WIN32)
using qel::testing::to_utf16;
using qel::testing::to_utf8;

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

std::string control_key(std::string_view word) {
  std::string key;
  for (const char c : word) {
    key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

/// The prefixes of this call's own controls, the most specific first:
/// "MATCH_" when FAKE_GIT_MATCH matches, then "<SUB>_<ARG>_" and "<SUB>_".
std::vector<std::string> control_prefixes(const std::vector<std::string>& args) {
  std::vector<std::string> prefixes;
  if (const auto match = env_value("FAKE_GIT_MATCH")) {
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    if (joined.find(*match) != std::string::npos) prefixes.emplace_back("MATCH_");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-C" || arg == "-c") {
      ++i;  // skips the option's value
    } else if (!arg.starts_with("-")) {
      const std::string sub = control_key(arg) + "_";
      std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]) : "";
      next.remove_prefix(std::min(next.find_first_not_of('-'), next.size()));
      if (!next.empty()) prefixes.push_back(sub + control_key(next) + "_");
      prefixes.push_back(sub);
      break;
    }
  }
  return prefixes;
}

class Controls {
 public:
  explicit Controls(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const {
    for (const std::string& prefix : prefixes_) {
      if (auto value = env_value("FAKE_GIT_" + prefix + std::string(name))) return value;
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
  std::vector<std::string> prefixes_;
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

void append_line(const std::string& path, std::string line) {
  line += '\n';
  std::FILE* log = open_file(path, "ab");
  if (log == nullptr) fail("cannot open log " + path);
  write_all(log, line);
  std::fclose(log);
}

void append_log(const std::string& path, const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i == 0 ? "" : "\t") + args[i];
  append_line(path, std::move(line));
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
  const std::wstring self = qel::testing::own_program();
  std::wstring line =
      L"\"" + self + L"\" " + std::wstring(kHoldFlag) + L" " + std::to_wstring(hold_ms);
  // Our console, not one of its own: wine may leave a console's conhost
  // process behind when its only program is killed while starting.
  const auto started = qel::testing::start_sharing_streams(
      self.c_str(), std::move(line), leave_job ? CREATE_BREAKAWAY_FROM_JOB : 0);
  if (!started) fail("cannot start the descendant: error " + std::to_string(started.error()));
  if (pid_file) {
    std::FILE* file = open_file(*pid_file, "wb");
    if (file == nullptr) fail("cannot write " + *pid_file);
    write_all(file, std::to_string(started->id()));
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

#if defined(_WIN32)
int forward(const std::string& program, const std::vector<std::string>& args,
            const std::optional<std::string>& path) {
  if (path) ::SetEnvironmentVariableW(L"PATH", to_utf16(*path).c_str());
  std::vector<std::wstring> wide;
  for (const std::string& arg : args) wide.push_back(to_utf16(arg));
  std::fflush(nullptr);
  const auto code = qel::testing::run_and_wait(to_utf16(program), wide);
  if (!code) fail("cannot start " + program + ": error " + std::to_string(code.error()));
  return static_cast<int>(*code);
}

void vanish() {
  const std::wstring self = qel::testing::own_program();
  const std::wstring away = self + L".vanished";
  if (!::MoveFileExW(self.c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fail("cannot rename myself");
  }
}
#else
int forward(const std::string& program, const std::vector<std::string>& args,
            const std::optional<std::string>& path) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    if (path) ::setenv("PATH", path->c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void vanish() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  if (std::rename(self.c_str(), (self.string() + ".vanished").c_str()) != 0) {
    fail("cannot rename myself");
  }
}
#endif  // defined(_WIN32)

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
  const Controls controls(control_prefixes(args));

#if !defined(_WIN32)
  if (controls.get("IGNORE_TERM") == "1") (void)::signal(SIGTERM, SIG_IGN);
#endif  // !defined(_WIN32)
  if (const auto log = controls.get("LOG")) append_log(*log, args);
  if (const auto log = controls.get("ENV_LOG")) {
    const std::string name = controls.get("ENV_LOG_NAME").value_or("");
    append_line(*log, env_value(name).value_or("<unset>"));
  }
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
  } else if (mode == "drip") {
    for (long i = controls.number("DRIP_COUNT", 10); i > 0; --i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(controls.number("DRIP_MS", 100)));
      write_all(stderr, ".");  // flushes
    }
  } else if (mode == "orphan" || mode == "group-child") {
    leave_descendant(mode == "orphan", controls.number("HOLD_MS", 30000), controls.get("PID_FILE"));
  } else if (!mode.empty()) {
    fail("unknown FAKE_GIT_MODE: " + mode);
  }

  if (const long ms = controls.number("SLEEP_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  int status = static_cast<int>(controls.number("EXIT", 0));
  if (!controls.get("EXIT")) {
    if (const auto real = controls.get("REAL")) {
      std::vector<std::string> real_args;
      if (const auto config = controls.get("REAL_CONFIG")) real_args = {"-c", *config};
      real_args.insert(real_args.end(), args.begin(), args.end());
      status = forward(*real, real_args, controls.get("REAL_PATH"));
    }
  }
  if (const long ms = controls.number("THEN_SLEEP_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (controls.get("VANISH")) vanish();
  return status;
}

}  // namespace
