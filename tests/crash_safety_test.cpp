// A process killed (SIGKILL) at any instant of a save leaves "settings.json"
// holding the old record or the new one, with the other top-level keys intact.
// The saving process is this test binary, re-run in a child mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qel/settings_store.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sync_record.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/scratch_env.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has no header for it

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qel::SyncSettings;

// Set in the child: the descriptor on which it reports each save.
constexpr const char* kSaverFdVariable = "QEL_CRASH_SAVER_FD";
constexpr const char* kTestFilter =
    "--gtest_filter=CrashSafety.KilledSavesLeaveTheOldOrTheNewRecord";
constexpr int kSaverFd = 3;

constexpr int kKills = 300;
// Stops killing early on a slow machine (sanitizers); the kills so far count.
constexpr auto kKillBudget = 90s;
constexpr auto kChildReadyLimit = 60s;

// The record with count k. Every field follows from k, and the lengths vary,
// so a torn or mixed file cannot pass for a real record.
SyncSettings record_for(std::uint32_t k) {
  SyncSettings s;
  s.state = k % 2 == 0 ? qel::SyncState::Enabled : qel::SyncState::RemindLater;
  s.remote_url = "https://example.invalid/repo-" + std::to_string(k) + ".git";
  s.consecutive_failures = k;
  s.recovered_aborts = k ^ 0x5A5AU;
  s.last_failure_ts = "2025-03-01T08:05:09Z";
  s.last_failure_reason = "nonzero: round " + std::to_string(k) + "\n" + std::string(k % 977, 'r');
  return s;
}

// The child: loads, advances and saves the record until killed, writing one
// byte to `saved_fd` after each save. It gives up on its own when the parent
// is gone or after a while, so it never lingers.
[[noreturn]] void run_saver(int saved_fd) {
  const pid_t parent = ::getppid();
  const auto give_up = std::chrono::steady_clock::now() + 2min;
  while (::getppid() == parent && std::chrono::steady_clock::now() < give_up) {
    const SyncSettings loaded = qel::load_sync_settings();
    if (loaded != record_for(loaded.consecutive_failures)) {
      std::fputs("saver: the record is not one this test wrote\n", stderr);
      ::_exit(3);
    }
    if (auto saved = qel::save_sync_settings(record_for(loaded.consecutive_failures + 1)); !saved) {
      std::fprintf(stderr, "saver: save failed: %s\n", saved.error().message().c_str());
      ::_exit(4);
    }
    if (::write(saved_fd, "s", 1) != 1) ::_exit(5);
  }
  ::_exit(0);
}

std::string self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

/// A pipe whose two ends close on exec; the child gets the write end by dup2.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_write();
    if (read_end >= 0) ::close(read_end);
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

/// Starts the saver child with the write end of `saves` as its kSaverFd.
pid_t spawn_saver(const std::string& program, Pipe& saves) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  env_text.push_back(std::string(kSaverFdVariable) + "=" + std::to_string(kSaverFd));
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string arg0 = program;
  std::string arg1 = kTestFilter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, saves.write_end, kSaverFd);
  // GoogleTest's banner is of no interest; errors still reach stderr.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

/// Waits for the child to report one more save: true when it did in time.
bool wait_for_save(const Pipe& saves) {
  pollfd entry{.fd = saves.read_end, .events = POLLIN, .revents = 0};
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kChildReadyLimit);
  int n = 0;
  do {
    n = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  char byte = 0;
  return n == 1 && ::read(saves.read_end, &byte, 1) == 1;
}

/// Whether the file's top-level keys other than "sync" are `others`, in order.
::testing::AssertionResult others_intact(const fs::path& file, const Json& others) {
  const auto bytes = qel::platform::read_file(file);
  if (!bytes) return ::testing::AssertionFailure() << "cannot read: " << bytes.error().message();
  Json document = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    return ::testing::AssertionFailure() << "not a JSON object (" << bytes->size() << " bytes)";
  }
  document.erase("sync");
  if (document != others) return ::testing::AssertionFailure() << "the other keys differ";
  return ::testing::AssertionSuccess();
}

std::size_t stray_files(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name != "settings.json" && name != "settings.json.lock") ++count;
  }
  return count;
}

TEST(CrashSafety, KilledSavesLeaveTheOldOrTheNewRecord) {
  if (const auto fd = qel::platform::get_env(kSaverFdVariable)) {
    int number = -1;
    std::from_chars(fd->data(), fd->data() + fd->size(), number);
    run_saver(number);
  }

  const qel::testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const qel::testing::EnvGuard restore_home("QEL_HOME");
  ASSERT_TRUE(qel::platform::set_env("QEL_HOME", qel::platform::path_to_utf8(scratch.path())));
  const fs::path file = scratch.path() / "settings.json";

  // Keys before and after "sync"; the large one makes every save a long write.
  const Json others = {
      {"window", {{"width", 1280}, {"height", 800}, {"titles", {"caf\u00e9", "\u2603"}}}},
      {"history", std::string(std::size_t{64} * 1024, 'h')},
      {"ratio", 0.25}};
  ASSERT_TRUE(qel::platform::replace_file(file, others.dump(2)));
  ASSERT_TRUE(qel::save_sync_settings(record_for(0)));
  ASSERT_TRUE(others_intact(file, others));

  const std::string program = self_path();
  ASSERT_FALSE(program.empty());
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  std::uint32_t last = 0;
  int kills = 0;
  const auto started = std::chrono::steady_clock::now();
  for (; kills < kKills && std::chrono::steady_clock::now() - started < kKillBudget; ++kills) {
    Pipe saves;
    ASSERT_GE(saves.read_end, 0);
    const pid_t pid = spawn_saver(program, saves);
    ASSERT_GT(pid, 0) << "cannot start " << program;
    saves.close_write();
    // Two saves give the length of one load-and-save cycle; the kill then
    // falls at a uniformly random instant of the next one.
    const bool first = wait_for_save(saves);
    const auto first_at = std::chrono::steady_clock::now();
    const bool second = first && wait_for_save(saves);
    if (second) {
      const auto cycle = std::chrono::steady_clock::now() - first_at;
      std::uniform_int_distribution<std::int64_t> instant(0, cycle.count());
      std::this_thread::sleep_for(std::chrono::steady_clock::duration(instant(random)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(second) << "the saver did not report two saves (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saver ended by itself with status " << status << " at kill " << kills;

    const SyncSettings loaded = qel::load_sync_settings();
    ASSERT_GE(loaded.consecutive_failures, last + 2) << "kill " << kills << " left an older record";
    ASSERT_EQ(loaded, record_for(loaded.consecutive_failures))
        << "kill " << kills << " left a mixed record";
    ASSERT_TRUE(others_intact(file, others)) << "after kill " << kills;
    last = loaded.consecutive_failures;
  }

  // The store still works after all that, and says what the kills left behind.
  ASSERT_TRUE(qel::save_sync_settings(record_for(last + 1)));
  EXPECT_EQ(qel::load_sync_settings(), record_for(last + 1));
  const std::size_t strays = stray_files(scratch.path());

  // Once they are older than any live save, the next cycle under the lock
  // removes them all.
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 2min);
  }
  ASSERT_TRUE(qel::update_sync_record([](SyncSettings& s) { ++s.consecutive_failures; }));
  EXPECT_EQ(qel::load_sync_settings().consecutive_failures, last + 2);
  EXPECT_TRUE(others_intact(file, others));
  EXPECT_EQ(stray_files(scratch.path()), 0u);

  RecordProperty("kills", kills);
  RecordProperty("saves", static_cast<int>(last));
  RecordProperty("stray_files", static_cast<int>(strays));
  std::printf("[ figures  ] %d kills survived, %u saves in all, %zu stray files left\n", kills,
              last, strays);
  EXPECT_GT(kills, 0);
}

}  // namespace
