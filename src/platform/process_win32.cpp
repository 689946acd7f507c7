// Windows child processes: CreateProcessW with an explicit inheritance list, a
// job object for the child's descendants and overlapped reads of its output.
#if !defined(_WIN32)
#error "process_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace qel::platform {

using win32::Handle;
using win32::last_error;
using win32::win32_error;

namespace {

template <typename T>
using Result = std::expected<T, std::error_code>;

// ---- Program lookup --------------------------------------------------------

[[nodiscard]] bool is_regular_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

[[nodiscard]] std::wstring lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

[[nodiscard]] std::wstring live_path_variable() {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        ::GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// Only a full path names the same folder wherever the application runs: a
// drive with its root (C:\) or a share (\\server\share). ".", "bin", "C:bin"
// and "\bin" all depend on the current directory or drive.
[[nodiscard]] bool is_full_path(std::wstring_view dir) noexcept {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (dir.size() < 3) return false;
  if (separator(dir[0])) return separator(dir[1]);
  const wchar_t drive = static_cast<wchar_t>(dir[0] | 0x20);
  return drive >= L'a' && drive <= L'z' && dir[1] == L':' && separator(dir[2]);
}

// Finds the program the way a shell would, on PATH only. CreateProcessW's own
// search would try the current directory and our executable's directory first,
// so a stray git.exe in whatever folder the application runs in would win.
[[nodiscard]] Result<std::wstring> resolve_program(std::wstring_view given) {
  if (given.empty() || given.find(L'"') != std::wstring_view::npos ||
      given.find(L'\0') != std::wstring_view::npos) {
    return std::unexpected(win32_error(ERROR_INVALID_NAME));
  }
  // Windows drops trailing dots and blanks from a file name: "tool.cmd." and
  // "tool.cmd " open "tool.cmd". The checks below see the name it opens.
  const std::wstring_view name = given.substr(0, given.find_last_not_of(L". ") + 1);
  const auto base_start = name.find_last_of(L"\\/:");
  const std::wstring_view base =
      base_start == std::wstring_view::npos ? name : name.substr(base_start + 1);
  if (base.empty()) return std::unexpected(win32_error(ERROR_INVALID_NAME));
  const std::wstring file_name = base.find(L'.') == std::wstring_view::npos
                                     ? std::wstring(name) + L".exe"
                                     : std::wstring(name);
  // Only a program: CreateProcessW runs a batch file (".bat", ".cmd") through
  // cmd.exe, which splits arguments by rules that no quoting of ours can make
  // safe, and other extensions have handlers of their own.
  if (!lower(file_name).ends_with(L".exe"))
    return std::unexpected(win32_error(ERROR_BAD_EXE_FORMAT));

  if (base_start != std::wstring_view::npos) {
    if (is_regular_file(file_name)) return file_name;
    return std::unexpected(win32_error(ERROR_FILE_NOT_FOUND));
  }
  const std::wstring path = live_path_variable();
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // Entries with blanks are often written in double quotes.
    std::erase(dir, L'"');
    if (!is_full_path(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    std::wstring candidate = dir + file_name;
    if (is_regular_file(candidate)) return candidate;
  }
  return std::unexpected(win32_error(ERROR_FILE_NOT_FOUND));
}

// ---- Environment -----------------------------------------------------------

[[nodiscard]] bool same_variable_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our current environment less the variables named in `removed` and those
// that `set` replaces (Windows names ignore case), then `set` ("NAME=VALUE"
// each), as a block for CreateProcessW; empty when there is nothing to
// change, and the child then gets our environment as it is. Ours is not
// changed.
[[nodiscard]] Result<std::wstring> environment_without(std::span<const std::string_view> removed,
                                                       std::span<const std::string_view> set) {
  if (removed.empty() && set.empty()) return std::wstring{};
  std::vector<std::wstring> names;
  for (const std::string_view name : removed) names.push_back(win32::widen(name));
  for (const std::string_view entry : set) {
    names.push_back(win32::widen(entry.substr(0, entry.find('='))));
  }
  wchar_t* const block = ::GetEnvironmentStringsW();
  if (block == nullptr) return std::unexpected(last_error());
  std::wstring kept;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Entries such as "=C:=C:\dir" (each drive's current directory) have a
    // name that begins with '='.
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    if (std::ranges::any_of(names,
                            [&](const std::wstring& n) { return same_variable_name(n, name); }))
      continue;
    kept += text;
    kept.push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(block);
  for (const std::string_view entry : set) {
    kept += win32::widen(entry);
    kept.push_back(L'\0');
  }
  if (kept.empty()) kept.push_back(L'\0');  // an empty block is two NULs
  kept.push_back(L'\0');
  return kept;
}

// ---- Command line ----------------------------------------------------------

// Quotes one argument so that the C runtime's parser (CommandLineToArgvW and
// the MSVC and mingw start-up code alike) gives it back as exactly one argv
// entry: backslashes are literal unless they precede a double quote, where
// each one and the quote itself need escaping.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Doubled, so that the closing quote below stays a quote.
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(arg[i]);
  }
  line.push_back(L'"');
}

[[nodiscard]] Result<std::wstring> command_line(std::wstring_view program,
                                                const std::vector<std::string>& args) {
  // argv[0] follows simpler rules (no escapes), and a program name holds no quote.
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos)
      return std::unexpected(win32_error(ERROR_INVALID_PARAMETER));
    line.push_back(L' ');
    append_argument(line, win32::widen(arg));
  }
  return line;
}

// ---- Pipes and the null device --------------------------------------------

struct PipeEnds {
  Handle ours;
  Handle theirs;
};

enum class Direction { ToUs, ToChild };

// A named pipe, because anonymous pipes cannot do overlapped I/O: one thread
// then feeds the child's input and drains both of its outputs at once, and can
// stop waiting at a deadline. Our end is overlapped; the child's end is a
// plain synchronous handle, as programs expect of their standard streams.
[[nodiscard]] Result<PipeEnds> overlapped_pipe(Direction direction) {
  static std::atomic<std::uint64_t> sequence{0};
  const bool to_us = direction == Direction::ToUs;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\qel-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(sequence.fetch_add(1)) + L"-" +
                              std::to_wstring(::GetTickCount64());
    Handle ours(::CreateNamedPipeW(
        name.c_str(),
        (to_us ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr));
    if (!ours) {
      const DWORD error = ::GetLastError();
      // Another pipe took the name first; try the next one.
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;
      return std::unexpected(win32_error(error));
    }
    const DWORD access =
        to_us ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
    Handle theirs(::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!theirs) return std::unexpected(last_error());
    return PipeEnds{std::move(ours), std::move(theirs)};
  }
  return std::unexpected(win32_error(ERROR_PIPE_BUSY));
}

[[nodiscard]] Result<Handle> open_null_device() {
  Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return std::unexpected(last_error());
  return null;
}

// Our own standard input for the child, or the null device when we have none.
[[nodiscard]] Result<Handle> inherited_stdin() {
  const HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return open_null_device();
}

class AttributeList {
 public:
  static Result<AttributeList> with_handles(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    AttributeList list;
    list.storage_.resize(size);
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
    if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size))
      return std::unexpected(last_error());
    list.initialised_ = true;
    if (!::UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(last_error());
    }
    return list;
  }
  AttributeList(AttributeList&& other) noexcept
      : storage_(std::move(other.storage_)),
        initialised_(std::exchange(other.initialised_, false)) {}
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() noexcept {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  AttributeList() = default;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

// The job's limits. While the child runs, closing the job (our destructor, or
// our own process ending) kills every process left in it. A descendant that
// asks to break away may: that is a program that means to outlive git, as a
// POSIX daemon leaving the session. A process that crashes ends at once
// instead of waiting on an error dialog that no one sees until the limit.
[[nodiscard]] bool set_job_limits(HANDLE job, bool kill_on_close) noexcept {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
      (kill_on_close ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
}

// Marks handles inheritable until destruction, then clears the mark again.
class InheritableWhileStarting {
 public:
  static Result<InheritableWhileStarting> mark(const std::vector<HANDLE>& handles) {
    InheritableWhileStarting marked;
    for (HANDLE handle : handles) {
      if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return std::unexpected(last_error());
      marked.handles_.push_back(handle);
    }
    return marked;
  }
  InheritableWhileStarting(InheritableWhileStarting&& other) noexcept
      : handles_(std::move(other.handles_)) {
    other.handles_.clear();
  }
  InheritableWhileStarting& operator=(InheritableWhileStarting&&) = delete;
  ~InheritableWhileStarting() {
    for (HANDLE handle : handles_) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  }

 private:
  InheritableWhileStarting() = default;
  std::vector<HANDLE> handles_;
};

[[nodiscard]] Result<Handle> kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_error());
  if (!set_job_limits(job.get(), /*kill_on_close=*/true)) return std::unexpected(last_error());
  return job;
}

constexpr UINT kKilledExitCode = 1;

/// One overlapped transfer on our end of a pipe, with its buffer. It must stay
/// at one address while a transfer is pending, and a transfer is always
/// finished or cancelled before its owner goes.
struct Transfer {
  HANDLE pipe = nullptr;
  Handle event;
  OVERLAPPED overlapped{};
  bool pending = false;
  bool open = false;

  // A transfer that completes at once still signals the event; the wait loop
  // collects both kinds in the same way.
  void started(BOOL done) {
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
    } else {
      open = false;  // ERROR_BROKEN_PIPE or ERROR_NO_DATA: the other side is gone
    }
  }

  // Bytes moved, or nullopt when the pipe failed or closed.
  std::optional<DWORD> result(bool wait) {
    DWORD n = 0;
    const bool ok = ::GetOverlappedResult(pipe, &overlapped, &n, wait ? TRUE : FALSE);
    pending = false;
    if (!ok) {
      open = false;
      return std::nullopt;
    }
    return n;
  }

  void reset_overlapped() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
  }
};

struct Reader : Transfer {
  std::string* sink = nullptr;
  // When bytes last came on either output, as steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep>* last_output = nullptr;
  // Given each piece as it comes; may be empty.
  const std::function<void(std::string_view)>* seen = nullptr;
  std::array<char, 65536> buffer{};

  void took(DWORD n) {
    sink->append(buffer.data(), n);
    if (n > 0 && seen != nullptr && *seen) (*seen)(std::string_view(buffer.data(), n));
    if (n > 0) last_output->store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  void start() {
    reset_overlapped();
    started(
        ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped));
  }
  void finish() {
    if (const auto n = result(false)) {
      took(*n);
      start();
    }
  }
  void cancel() {
    if (!pending) return;
    ::CancelIoEx(pipe, &overlapped);
    // The buffer must outlive the read, so wait until it has really stopped.
    if (const auto n = result(true)) took(*n);
    open = false;
  }
};

struct Writer : Transfer {
  std::string_view left;

  void start() {
    reset_overlapped();
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 20));
    started(::WriteFile(pipe, left.data(), chunk, nullptr, &overlapped));
  }
  void finish() {
    if (const auto n = result(false)) {
      left.remove_prefix(*n);
      if (!left.empty()) start();
    }
  }
  void cancel() {
    if (!pending) return;
    ::CancelIoEx(pipe, &overlapped);
    (void)result(true);
  }
};

Handle manual_reset_event() { return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

/// The child's ends of its standard streams: they live only until
/// CreateProcessW has copied them. `err` is empty when stderr goes where
/// stdout goes (the null device).
struct ChildStreams {
  Handle in, out, err;
  [[nodiscard]] HANDLE err_or_out() const noexcept { return err ? err.get() : out.get(); }
};

/// The child as started: suspended, so that it is in its job before it can
/// start anything of its own.
struct Suspended {
  Handle process;
  Handle thread;
  DWORD id = 0;
};

// Only the child's stream handles reach it: the explicit list keeps them out
// of children that other threads of ours start at the same moment. A null
// environment block hands the child our current environment, with every
// change made through set_env().
[[nodiscard]] Result<Suspended> start_suspended(const std::wstring& application, std::wstring& line,
                                                std::wstring& environment,
                                                const ChildStreams& streams) {
  std::vector<HANDLE> inherited{streams.in.get(), streams.out.get()};
  if (streams.err) inherited.push_back(streams.err.get());
  auto attributes = AttributeList::with_handles(inherited);
  if (!attributes) return std::unexpected(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.in.get();
  startup.StartupInfo.hStdOutput = streams.out.get();
  startup.StartupInfo.hStdError = streams.err_or_out();
  startup.lpAttributeList = attributes->get();

  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION info{};
  // The list needs inheritable handles, and while they are, any program that
  // another part of the host starts with inheritance (system(), _wspawn, a
  // framework's process class) gets copies that would hold the child's pipes
  // open: so only for this one call.
  auto inheritable = InheritableWhileStarting::mark(inherited);
  if (!inheritable) return std::unexpected(inheritable.error());
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(), nullptr,
                        &startup.StartupInfo, &info)) {
    return std::unexpected(last_error());
  }
  return Suspended{Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
}

}  // namespace

struct Process::State {
  Handle process;
  Handle job;         // empty when the child runs outside a job of its own
  Handle kill_event;  // set by kill_tree(); starts read_outputs()'s grace
  // Auto-reset, set by wake_watcher(). The watcher cannot wait on an
  // anonymous pipe's hang-up here, so the run's own end wakes it.
  Handle watcher_wake;
  Handle stdin_write;
  Handle stdout_read;
  Handle stderr_read;
  DWORD id = 0;

  Outputs outputs;
  std::function<void(std::string_view)> on_stderr;
  std::atomic<std::chrono::steady_clock::rep> last_output{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::array<Reader, 2> readers;
  bool readers_started = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Reads still pending (write_stdin_and_close() started them, read_outputs()
  // never ran) would land in freed buffers.
  ~State() {
    for (auto& reader : readers) reader.cancel();
  }

  void start_readers() {
    if (readers_started) return;
    readers_started = true;
    readers[0].pipe = stdout_read.get();
    readers[0].sink = &outputs.stdout_bytes;
    readers[1].pipe = stderr_read.get();
    readers[1].sink = &outputs.stderr_bytes;
    readers[1].seen = &on_stderr;
    for (auto& reader : readers) reader.last_output = &last_output;
    for (auto& reader : readers) {
      if (reader.pipe == nullptr) continue;
      reader.event = manual_reset_event();
      if (!reader.event) continue;
      reader.open = true;
      reader.start();
    }
  }

  /// The kill event and the watcher's wake-up.
  [[nodiscard]] Result<void> make_events() {
    kill_event = manual_reset_event();
    if (!kill_event) return std::unexpected(last_error());
    watcher_wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!watcher_wake) return std::unexpected(last_error());
    return {};
  }

  /// The child's ends of its streams as `spec` asks; ours go into this state.
  [[nodiscard]] Result<ChildStreams> wire_streams(const ProcessSpec& spec) {
    ChildStreams child;
    auto in = wire_stdin(spec.stdin_mode);
    if (!in) return std::unexpected(in.error());
    child.in = std::move(*in);
    if (spec.output_mode == OutputMode::Pipe) {
      auto out = overlapped_pipe(Direction::ToUs);
      if (!out) return std::unexpected(out.error());
      auto err = overlapped_pipe(Direction::ToUs);
      if (!err) return std::unexpected(err.error());
      stdout_read = std::move(out->ours);
      child.out = std::move(out->theirs);
      stderr_read = std::move(err->ours);
      child.err = std::move(err->theirs);
    } else {
      auto null = open_null_device();
      if (!null) return std::unexpected(null.error());
      child.out = std::move(*null);
    }
    return child;
  }

  [[nodiscard]] Result<Handle> wire_stdin(StdinMode mode) {
    switch (mode) {
      case StdinMode::Pipe: {
        auto pipe = overlapped_pipe(Direction::ToChild);
        if (!pipe) return std::unexpected(pipe.error());
        stdin_write = std::move(pipe->ours);
        return std::move(pipe->theirs);
      }
      case StdinMode::Inherit: return inherited_stdin();
      case StdinMode::Null: break;
    }
    return open_null_device();
  }

  /// Takes the suspended child over, puts it in its job and lets it run.
  /// A process already in a job that forbids nesting (before Windows 8)
  /// cannot give its child a job of its own; the child then runs without one
  /// and kill_tree() ends the child alone.
  [[nodiscard]] Result<void> run_in_job(Suspended& started) {
    process = std::move(started.process);
    id = started.id;
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    if (::ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) {
      const auto error = last_error();
      ::TerminateProcess(process.get(), kKilledExitCode);
      ::WaitForSingleObject(process.get(), INFINITE);
      return std::unexpected(error);
    }
    return {};
  }

  [[nodiscard]] bool reading() const { return readers[0].pending || readers[1].pending; }

  enum class Woke { Kill, Read, Write, Stop };

  // Waits until the kill event or the child's end (when watched), a read or
  // the write completes, or `timeout` passes (Stop, as for a failed wait);
  // finishes a completed read. The child's end wakes it as Kill does.
  Woke wait_once(Writer* writer, bool watch_kill, DWORD timeout) {
    // The kill event and the child go first: a wait reports the lowest
    // signalled index, and a descendant that never stops writing must not
    // hide them.
    std::array<HANDLE, 5> handles{};
    std::array<Transfer*, 5> owners{};
    DWORD count = 0;
    if (watch_kill) {
      handles[count++] = kill_event.get();
      if (process) handles[count++] = process.get();
    }
    for (auto& reader : readers) {
      if (reader.pending) {
        owners[count] = &reader;
        handles[count++] = reader.event.get();
      }
    }
    if (writer != nullptr && writer->pending) {
      owners[count] = writer;
      handles[count++] = writer->event.get();
    }
    if (count == 0) return Woke::Stop;
    const DWORD woken = ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
    if (woken >= WAIT_OBJECT_0 + count) return Woke::Stop;
    Transfer* owner = owners[woken - WAIT_OBJECT_0];
    if (owner == nullptr) return Woke::Kill;
    if (owner == writer) {
      writer->finish();
      return Woke::Write;
    }
    static_cast<Reader*>(owner)->finish();
    return Woke::Read;
  }
};

Process::Process(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process replaced(std::move(*this));  // ends our old child, if any
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<Process, std::error_code> Process::spawn(const ProcessSpec& spec) {
  const std::wstring program = win32::widen(spec.program);
  auto application = resolve_program(program);
  if (!application) return std::unexpected(application.error());
  auto line = command_line(program, spec.args);
  if (!line) return std::unexpected(line.error());
  auto environment = environment_without(spec.env_remove, spec.env_set);
  if (!environment) return std::unexpected(environment.error());

  auto state = std::make_unique<State>();
  state->on_stderr = spec.on_stderr;
  if (auto made = state->make_events(); !made) return std::unexpected(made.error());
  auto streams = state->wire_streams(spec);
  if (!streams) return std::unexpected(streams.error());
  // Made before the start, so that nothing but CreateProcessW runs while the
  // child's ends are inheritable.
  if (spec.own_group) {
    auto job = kill_on_close_job();
    if (!job) return std::unexpected(job.error());
    state->job = std::move(*job);
  }
  auto started = start_suspended(*application, *line, *environment, *streams);
  if (!started) return std::unexpected(started.error());
  if (auto running = state->run_in_job(*started); !running) return std::unexpected(running.error());
  return Process(std::move(state));
}

Process::~Process() {
  if (!state_) return;
  if (state_->process && ::WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT) {
    kill_tree();
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  }
  // A child that ended by itself may have left helpers that are meant to
  // outlive it (git's file-system monitor daemon), as they do on POSIX: only
  // a kill (the time limit) takes the job down. Otherwise closing the job
  // handle in State ends what the child left running in it.
  if (state_->job && ::WaitForSingleObject(state_->kill_event.get(), 0) == WAIT_TIMEOUT) {
    (void)set_job_limits(state_->job.get(), /*kill_on_close=*/false);
  }
}

std::uint32_t Process::id() const noexcept { return state_ ? state_->id : 0; }

void Process::write_stdin_and_close(std::string_view text) noexcept {
  if (!state_ || !state_->stdin_write) return;
  State& s = *state_;
  // Keep draining the outputs while writing: a child that answers before it
  // has read all of its input would otherwise block on a full pipe, and us with it.
  s.start_readers();
  Writer writer;
  writer.pipe = s.stdin_write.get();
  writer.event = manual_reset_event();
  writer.left = text;
  writer.open = static_cast<bool>(writer.event);
  if (writer.open && !writer.left.empty()) writer.start();
  while (writer.pending) {
    // A failed write (the child gone, or its input closed) just ends the input.
    if (const auto woke = s.wait_once(&writer, true, INFINITE);
        woke == State::Woke::Kill || woke == State::Woke::Stop) {
      break;
    }
  }
  writer.cancel();
  s.stdin_write.reset();  // the child sees the end of its input
}

Outputs Process::read_outputs(std::chrono::milliseconds grace) {
  if (!state_) return {};
  State& s = *state_;
  s.stdin_write.reset();
  s.start_readers();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> give_up;
  // Once the child has ended (or was killed), what is still coming is read for
  // at most `grace`: a helper that git started and left running (a credential
  // daemon, say) may hold the pipes open for ever.
  const auto signalled = [](HANDLE handle) {
    return handle != nullptr && ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  };
  while (s.reading()) {
    if (!give_up && (signalled(s.kill_event.get()) || signalled(s.process.get())))
      give_up = Clock::now() + grace;
    DWORD timeout = INFINITE;
    if (give_up) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - Clock::now());
      if (left.count() <= 0) break;
      timeout =
          static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
    }
    const auto woke = s.wait_once(nullptr, !give_up, timeout);
    if (woke == State::Woke::Stop) break;
  }
  // Whatever is still pending belongs to a descendant that outlived the kill
  // (it broke away from the job, or holds a copy of the pipe elsewhere).
  for (auto& reader : s.readers) reader.cancel();
  s.stdout_read.reset();
  s.stderr_read.reset();
  return std::move(s.outputs);
}

std::expected<ExitStatus, std::error_code> Process::wait() {
  if (!state_ || !state_->process) return std::unexpected(win32_error(ERROR_INVALID_HANDLE));
  if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code)) return std::unexpected(last_error());
  // Exception codes such as 0xC0000005 keep their bits as a negative int.
  return ExitStatus{static_cast<int>(code)};
}

// A console-less child has no polite stop (no console to send a Ctrl+Break
// to), so this is the job kill.
void Process::terminate_tree() noexcept { kill_tree(); }

void Process::kill_tree() noexcept {
  if (!state_ || !state_->process) return;
  ::SetEvent(state_->kill_event.get());
  // Through our own handles, never by id: the id of an ended child may already
  // belong to another process, but a handle keeps naming this one.
  if (state_->job) ::TerminateJobObject(state_->job.get(), kKilledExitCode);
  ::TerminateProcess(state_->process.get(), kKilledExitCode);
}

Process::Watched Process::watch(
    std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
  DWORD timeout = INFINITE;
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Watched::Expired;
    timeout =
        static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
  }
  // A failed wait reads as the deadline: the caller then ends the child,
  // which is safer than a run without its limit.
  return ::WaitForSingleObject(state_->watcher_wake.get(), timeout) == WAIT_OBJECT_0
             ? Watched::Woken
             : Watched::Expired;
}

void Process::wake_watcher() noexcept { ::SetEvent(state_->watcher_wake.get()); }

std::chrono::steady_clock::time_point Process::last_output() const noexcept {
  using Clock = std::chrono::steady_clock;
  return Clock::time_point(Clock::duration(state_->last_output.load()));
}

void Process::reap() noexcept {
  if (state_) state_->process.reset();
}

// Each child's job is closed, and so killed, as this process ends.
void kill_running_groups() noexcept {}

}  // namespace qel::platform
