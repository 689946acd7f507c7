// The watcher on Windows: ReadDirectoryChangesW over each whole tree with a
// completion routine, a console control handler for Ctrl-C, Ctrl-Break and
// console close, and an event for notify(), all waited on with one alertable
// WaitForMultipleObjectsEx (no limit of 64 handles on the number of trees).
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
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

// One watched tree: its directory, the read in flight on it and what its
// finished reads found. The read's completion routine runs on the thread
// that waits, inside its alertable wait, so nothing here needs a lock.
struct WatchedTree {
  Handle dir;
  const WatchOptions* options = nullptr;
  OVERLAPPED overlapped{};
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);
  BOOL subtree = TRUE;
  bool read_pending = false;
  bool changed = false;     // since the last take_changed()
  bool unreported = false;  // since the last wait that returned Changed

  WatchedTree() = default;
  WatchedTree(const WatchedTree&) = delete;
  WatchedTree& operator=(const WatchedTree&) = delete;
  ~WatchedTree() {
    if (!read_pending) return;
    ::CancelIoEx(dir.get(), &overlapped);
    // The cancelled read's routine still runs, and must find this alive. It
    // runs on the thread that started the read, which is this one: a
    // watcher lives on the thread that waits in it.
    while (read_pending) ::SleepEx(50, TRUE);
  }

  [[nodiscard]] std::expected<void, std::error_code> start_read() {
    overlapped = OVERLAPPED{};
    // Unused by the system with a completion routine: it leads back here.
    overlapped.hEvent = this;
    if (::ReadDirectoryChangesW(dir.get(), buffer.data(),
                                static_cast<DWORD>(buffer.size() * sizeof(DWORD)), subtree,
                                kNotifyFilter, nullptr, &overlapped, on_read_done) == 0) {
      return std::unexpected(last_error());
    }
    read_pending = true;
    return {};
  }

  // The entry's own name is one the caller ignores. A folder of such a name
  // is ignored too, which costs nothing: its files' own changes still count.
  [[nodiscard]] bool ignored(std::wstring_view relative) const {
    if (!options->ignore) return false;
    const auto slash = relative.find_last_of(L"\\/");
    const auto own = slash == std::wstring_view::npos ? relative : relative.substr(slash + 1);
    return options->ignore(win32::narrow_lossy(own));
  }

  void mark_changed() {
    changed = true;
    unreported = true;
  }

  // Takes a finished read's entries and starts the next read.
  void finish_read(DWORD error, DWORD bytes) {
    read_pending = false;
    if (error == ERROR_OPERATION_ABORTED) return;  // removed or closing
    // No entries: the system's buffer overflowed and changes were lost (or
    // the directory went away), so assume the worst.
    if (error != ERROR_SUCCESS) bytes = 0;
    if (bytes == 0) mark_changed();
    const auto* base = reinterpret_cast<const std::byte*>(buffer.data());
    for (std::size_t at = 0; bytes != 0;) {
      FILE_NOTIFY_INFORMATION info{};
      std::memcpy(&info, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  info.FileNameLength);
      if (!inside_git_dir(name) && !ignored(name)) mark_changed();
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
    // A directory that went away takes no new read: the tree stays changed
    // and its owner finds it gone.
    (void)start_read();
  }

  static VOID CALLBACK on_read_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    static_cast<WatchedTree*>(overlapped->hEvent)->finish_read(error, bytes);
  }
};

}  // namespace

struct Watcher::State {
  Handle stop_event, done_event, notify_event;
  WatchOptions options;
  // When the first stop of a watcher with a grace was reported.
  std::optional<std::chrono::steady_clock::time_point> stopping_since;
  // Destroyed before the handles above: a tree's end waits for its read.
  std::map<Root, std::unique_ptr<WatchedTree>> trees;
  Root next_root = 0;
  bool handler_installed = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    trees.clear();
    if (handler_installed) {
      ::SetConsoleCtrlHandler(on_console_event, FALSE);
      g_stop_event.store(nullptr);
      // Lets a handler that holds off a console close return now.
      ::SetEvent(done_event.get());
      g_done_event.store(nullptr);
    }
  }

  // Whether the routines took a change since the last wait that said so.
  [[nodiscard]] bool take_unreported() {
    bool any = false;
    for (auto& [id, tree] : trees) {
      any = any || tree->unreported;
      tree->unreported = false;
    }
    return any;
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
  Watcher watcher(std::move(state));
  if (!root.empty()) {
    if (auto added = watcher.add_root(root); !added) return std::unexpected(added.error());
  }
  return watcher;
}

std::expected<Watcher::Root, std::error_code> Watcher::add_root(const std::filesystem::path& root,
                                                                Depth depth) {
  auto tree = std::make_unique<WatchedTree>();
  tree->options = &state_->options;
  tree->subtree = depth == Depth::Tree ? TRUE : FALSE;
  tree->dir = Handle(::CreateFileW(
      root.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!tree->dir) return std::unexpected(last_error());
  if (auto started = tree->start_read(); !started) return std::unexpected(started.error());
  const Root id = state_->next_root++;
  state_->trees.emplace(id, std::move(tree));
  return id;
}

void Watcher::remove_root(Root root) noexcept { state_->trees.erase(root); }

std::vector<Watcher::Root> Watcher::take_changed() {
  std::vector<Root> taken;
  for (auto& [id, tree] : state_->trees) {
    if (!tree->changed) continue;
    tree->changed = false;
    taken.push_back(id);
  }
  return taken;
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
    // Changes the routines took in an earlier wait, or while work ran.
    if (state_->take_unreported()) return Wake::Changed;
    std::array<HANDLE, 2> handles{state_->stop_event.get(), state_->notify_event.get()};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_until - Clock::now());
    // INFINITE is 0xFFFFFFFF: stay below it.
    const auto timeout =
        static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7fffffff));
    // Alertable: the trees' completion routines run inside it.
    const DWORD ready = ::WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()),
                                                   handles.data(), FALSE, timeout, TRUE);
    if (ready == WAIT_TIMEOUT) {
      if (Clock::now() >= until) return Wake::TimedOut;
      continue;
    }
    if (ready == WAIT_IO_COMPLETION) continue;  // a tree's routine ran: looked at the top
    if (ready == WAIT_OBJECT_0) continue;       // read as Stopped at the top
    if (ready == WAIT_OBJECT_0 + 1) return Wake::Notified;
    return std::unexpected(last_error());
  }
}

void Watcher::notify() noexcept { ::SetEvent(state_->notify_event.get()); }

bool Watcher::watches_limited() const noexcept { return false; }

bool Watcher::stop_requested() const noexcept { return g_stop_count.load() > 0; }

int first_stop_signal() noexcept { return g_first_stop_signal.load(); }

}  // namespace qel::platform
