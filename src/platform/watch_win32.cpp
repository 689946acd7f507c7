// The watcher on Windows: ReadDirectoryChangesW over the whole tree, a console
// control handler for Ctrl-C, Ctrl-Break and console close, and an event for
// notify(), all waited on with WaitForMultipleObjects.
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/utf16.h"
#include "platform/watch.h"

namespace qel::platform {

namespace {

using win32::Handle;
using win32::last_error;

// The console control handler runs on a thread of the system's and can reach
// only what is global: the event it sets, the event that says the process is
// done with its cleanup, and whether a stop came already.
std::atomic<HANDLE> g_stop_event{nullptr};
std::atomic<HANDLE> g_done_event{nullptr};
std::atomic<int> g_stop_count{0};
// How many stop requests the process takes before the system's own handler
// ends it: two for a watcher with a stop grace.
std::atomic<int> g_stops_taken{1};
// A console close, logoff or shutdown came: the system's time is short.
std::atomic<bool> g_closing{false};
// The first stop as the signal a POSIX system would send: Ctrl-C is SIGINT,
// Ctrl-Break, a console close, logoff and shutdown are SIGTERM.
std::atomic<int> g_first_stop_signal{0};

// How long the handler holds off a console close, logoff or shutdown (the
// system ends the process when the handler returns) so that a running sync
// can be cancelled and the tree put back; the system allows about 5 s.
constexpr DWORD kCloseGraceMs = 4000;
// What a stop grace may use of it, leaving time to cancel and put the tree back.
constexpr std::chrono::milliseconds kClosingGrace{2500};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  const bool closing =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (closing) g_closing.store(true);
  int none = 0;
  (void)g_first_stop_signal.compare_exchange_strong(none, event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  const bool too_many = g_stop_count.fetch_add(1) >= g_stops_taken.load();
  // One Ctrl-C or Ctrl-Break more than the watcher takes: what it does takes
  // too long, so let the system's default handler end the process.
  if (too_many && !closing) return FALSE;
  if (HANDLE stop = g_stop_event.load()) ::SetEvent(stop);
  if (closing) {
    if (HANDLE done = g_done_event.load()) ::WaitForSingleObject(done, kCloseGraceMs);
  }
  return TRUE;
}

// A component of a relative path is ".git" (Windows names ignore case).
[[nodiscard]] bool starts_in_git_dir(std::wstring_view relative) {
  const auto end = relative.find_first_of(L"\\/");
  const auto first = relative.substr(0, end);
  if (first.size() != 4) return false;
  constexpr std::wstring_view kGit = L".git";
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::towlower(first[i]) != kGit[i]) return false;
  }
  return true;
}

// Any component of the path is ".git": nested repositories keep theirs too.
[[nodiscard]] bool inside_git_dir(std::wstring_view relative) {
  for (;;) {
    if (starts_in_git_dir(relative)) return true;
    const auto slash = relative.find_first_of(L"\\/");
    if (slash == std::wstring_view::npos) return false;
    relative.remove_prefix(slash + 1);
  }
}

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

}  // namespace

struct Watcher::State {
  Handle stop_event, done_event, notify_event, dir, dir_event;
  WatchOptions options;
  // When the first stop of a watcher with a grace was reported.
  std::optional<std::chrono::steady_clock::time_point> stopping_since;
  OVERLAPPED overlapped{};
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);
  bool read_pending = false;
  bool handler_installed = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (read_pending) {
      ::CancelIoEx(dir.get(), &overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(dir.get(), &overlapped, &ignored, TRUE);
    }
    if (handler_installed) {
      ::SetConsoleCtrlHandler(on_console_event, FALSE);
      g_stop_event.store(nullptr);
      // Lets a handler that holds off a console close return now.
      ::SetEvent(done_event.get());
      g_done_event.store(nullptr);
    }
  }

  [[nodiscard]] std::expected<void, std::error_code> start_read() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = dir_event.get();
    if (::ReadDirectoryChangesW(dir.get(), buffer.data(),
                                static_cast<DWORD>(buffer.size() * sizeof(DWORD)), TRUE,
                                kNotifyFilter, nullptr, &overlapped, nullptr) == 0) {
      return std::unexpected(last_error());
    }
    read_pending = true;
    return {};
  }

  // The entry's own name is one the caller ignores. A folder of such a name
  // is ignored too, which costs nothing: its files' own changes still count.
  [[nodiscard]] bool ignored(std::wstring_view relative) const {
    if (!options.ignore) return false;
    const auto slash = relative.find_last_of(L"\\/");
    const auto own = slash == std::wstring_view::npos ? relative : relative.substr(slash + 1);
    return options.ignore(win32::narrow_lossy(own));
  }

  // Takes the finished read's entries; true when one of them is outside
  // ".git". Starts the next read.
  [[nodiscard]] std::expected<bool, std::error_code> finish_read() {
    DWORD bytes = 0;
    read_pending = false;
    if (::GetOverlappedResult(dir.get(), &overlapped, &bytes, FALSE) == 0) {
      const auto error = last_error();
      if (error.value() != ERROR_NOTIFY_ENUM_DIR) return std::unexpected(error);
      bytes = 0;
    }
    // No entries: the system's buffer overflowed and changes were lost, so
    // assume the worst.
    bool changed = bytes == 0;
    const auto* base = reinterpret_cast<const std::byte*>(buffer.data());
    for (std::size_t at = 0; bytes != 0;) {
      FILE_NOTIFY_INFORMATION info{};
      std::memcpy(&info, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  info.FileNameLength);
      if (!inside_git_dir(name) && !ignored(name)) changed = true;
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
    if (auto started = start_read(); !started) return std::unexpected(started.error());
    return changed;
  }
};

Watcher::Watcher(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

std::expected<Watcher, std::error_code> Watcher::open(const std::filesystem::path& root,
                                                      WatchOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->stop_event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->done_event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->notify_event = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!state->stop_event || !state->done_event || !state->notify_event) {
    return std::unexpected(last_error());
  }
  if (!root.empty()) {
    state->dir = Handle(::CreateFileW(
        root.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!state->dir) return std::unexpected(last_error());
    state->dir_event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->dir_event) return std::unexpected(last_error());
    if (auto started = state->start_read(); !started) return std::unexpected(started.error());
  }
  g_stop_count.store(0);
  g_closing.store(false);
  g_stops_taken.store(state->options.stop_grace.count() > 0 ? 2 : 1);
  g_stop_event.store(state->stop_event.get());
  g_done_event.store(state->done_event.get());
  if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
    g_stop_event.store(nullptr);
    g_done_event.store(nullptr);
    return std::unexpected(last_error());
  }
  state->handler_installed = true;
  return Watcher(std::move(state));
}

std::expected<Wake, std::error_code> Watcher::wait(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
  auto wait_until = until;
  for (;;) {
    if (const int stops = g_stop_count.load(); stops > 0) {
      auto grace = state_->options.stop_grace;
      if (g_closing.load()) grace = std::min(grace, kClosingGrace);
      if (grace.count() <= 0 || stops >= 2) return Wake::Stopped;
      if (!state_->stopping_since) {
        state_->stopping_since = Clock::now();
        ::ResetEvent(state_->stop_event.get());
        return Wake::Stopping;
      }
      const auto final_at = *state_->stopping_since + grace;
      if (Clock::now() >= final_at) return Wake::Stopped;
      wait_until = std::min(until, final_at);
    }
    std::array<HANDLE, 3> handles{state_->stop_event.get(), state_->notify_event.get(),
                                  state_->dir_event.get()};
    const DWORD count = state_->read_pending ? 3 : 2;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_until - Clock::now());
    // INFINITE is 0xFFFFFFFF: stay below it.
    const auto timeout =
        static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7fffffff));
    const DWORD ready = ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
    if (ready == WAIT_TIMEOUT) {
      if (Clock::now() >= until) return Wake::TimedOut;
      continue;
    }
    if (ready == WAIT_OBJECT_0) continue;  // read as Stopped at the top
    if (ready == WAIT_OBJECT_0 + 1) return Wake::Notified;
    if (ready == WAIT_OBJECT_0 + 2) {
      ::ResetEvent(state_->dir_event.get());
      auto changed = state_->finish_read();
      if (!changed) return std::unexpected(changed.error());
      if (*changed) return Wake::Changed;
      continue;
    }
    return std::unexpected(last_error());
  }
}

void Watcher::notify() noexcept { ::SetEvent(state_->notify_event.get()); }

bool Watcher::watches_limited() const noexcept { return false; }

bool Watcher::stop_requested() const noexcept { return g_stop_count.load() > 0; }

int first_stop_signal() noexcept { return g_first_stop_signal.load(); }

}  // namespace qel::platform
