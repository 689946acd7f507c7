#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_git.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#endif  // !defined(_WIN32)

namespace {

using namespace std::chrono_literals;
using qel::platform::OutputMode;
using qel::platform::Process;
using qel::platform::ProcessSpec;
using qel::platform::StdinMode;

using ProcessTest = qel::testing::FakeGitTest;

ProcessSpec git_spec(StdinMode stdin_mode = StdinMode::Null,
                     OutputMode output_mode = OutputMode::Pipe) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"status"};
  spec.stdin_mode = stdin_mode;
  spec.output_mode = output_mode;
  return spec;
}

TEST_F(ProcessTest, ReadsBothStreamsToTheirEnds) {
  fake("MODE", "flood");
  fake("FLOOD_MIB", "8");
  fake("EXIT", "3");
  auto child = Process::spawn(git_spec());
  ASSERT_TRUE(child) << child.error().message();
  const auto outputs = child->read_outputs(2s);
  const auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(outputs.stdout_bytes, std::string(8u << 20, 'o'));
  EXPECT_EQ(outputs.stderr_bytes, std::string(8u << 20, 'e'));
  child->reap();
}

TEST_F(ProcessTest, WaitKeepsTheStatusUntilReaped) {
  fake("EXIT", "7");
  auto child = Process::spawn(git_spec(StdinMode::Null, OutputMode::Null));
  ASSERT_TRUE(child);
  const auto outputs = child->read_outputs(2s);
  EXPECT_EQ(outputs.stdout_bytes, "");
  EXPECT_EQ(outputs.stderr_bytes, "");
  const auto first = child->wait();
  const auto second = child->wait();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->code, 7);
  EXPECT_EQ(second->code, 7);
  child->kill_tree();  // harmless on an ended, unreaped child
  child->reap();
  child->kill_tree();  // and a no-op once reaped
}

TEST_F(ProcessTest, StdinPipeDeliversTextAndItsEnd) {
  fake("MODE", "stdin");
  auto child = Process::spawn(git_spec(StdinMode::Pipe));
  ASSERT_TRUE(child);
  child->write_stdin_and_close(std::string_view("abc\n\0def", 8));
  const auto outputs = child->read_outputs(2s);
  EXPECT_EQ(outputs.stdout_bytes, std::string("abc\n\0def", 8));
  ASSERT_TRUE(child->wait());
  child->reap();
}

TEST_F(ProcessTest, UnknownProgramIsAnError) {
  ProcessSpec spec = git_spec();
  spec.program = "qel-no-such-program";
  const auto child = Process::spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST_F(ProcessTest, KillTreeFromAnotherThreadEndsAReadThatADescendantHolds) {
  // The descendant outlives the kill and keeps both pipes open: only the wake-up
  // and the grace let read_outputs return.
#if !defined(_WIN32)
  fake("MODE", "orphan");
  fake("HOLD_MS", "60000");
#endif  // !defined(_WIN32)
  fake("SLEEP_MS", "60000");
  auto child = Process::spawn(git_spec());
  ASSERT_TRUE(child);
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    child->kill_tree();
  });
  (void)child->read_outputs(500ms);
  const auto status = child->wait();
  killer.join();
  ASSERT_TRUE(status);
#if !defined(_WIN32)
  EXPECT_EQ(status->code, 128 + 9);  // SIGKILL
#endif                               // !defined(_WIN32)
  child->reap();
}

TEST_F(ProcessTest, TerminateTreeAsksTheChildToEnd) {
  fake("SLEEP_MS", "60000");
  auto child = Process::spawn(git_spec());
  ASSERT_TRUE(child);
  child->terminate_tree();
  (void)child->read_outputs(2s);
  const auto status = child->wait();
  ASSERT_TRUE(status);
#if defined(_WIN32)
  EXPECT_NE(status->code, 0);  // the job kill: there is no polite request
#else
  EXPECT_EQ(status->code, 128 + 15);  // SIGTERM
#endif  // defined(_WIN32)
  child->reap();
}

#if !defined(_WIN32)
/// Lowers the soft limit on open descriptors for its lifetime; poll() fails
/// with EINVAL when asked to watch more descriptors than that.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(ProcessTest, PollFailureEndsTheReadInsteadOfSpinning) {
  fake("SLEEP_MS", "60000");
  auto child = Process::spawn(git_spec());
  ASSERT_TRUE(child);
  // A read that retried the failing poll would spin until this kill, then
  // give up after the grace.
  std::atomic<bool> rescued{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread rescue([&] {
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, 10s, [&] { return done; })) {
      rescued = true;
      child->kill_tree();
    }
  });
  qel::platform::Outputs outputs;
  {
    const DescriptorLimit limit(2);  // below the three pipes that the read polls
    outputs = child->read_outputs(100ms);
  }
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  rescue.join();
  EXPECT_FALSE(rescued);
  EXPECT_EQ(outputs.error, std::errc::invalid_argument);
  child->kill_tree();
  ASSERT_TRUE(child->wait());
  child->reap();
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  }
  return fds;
}

TEST_F(ProcessTest, KeepsOnlyCloseOnExecDescriptors) {
  // A pipe end without close-on-exec would leak into children that other
  // threads start, and reads of this child would wait for theirs.
  fake("MODE", "stdin");
  const std::set<int> before = open_descriptors();
  auto child = Process::spawn(git_spec(StdinMode::Pipe));
  ASSERT_TRUE(child);
  int added = 0;
  for (const int fd : open_descriptors()) {
    if (before.contains(fd)) continue;
    ++added;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(added, 3);  // our ends of stdin, stdout and stderr at least
  child->write_stdin_and_close("");
  (void)child->read_outputs(2s);
  ASSERT_TRUE(child->wait());
  child->reap();
}

TEST_F(ProcessTest, DestructorEndsAndReapsARunningChild) {
  fake("SLEEP_MS", "60000");
  pid_t pid = 0;
  {
    auto child = Process::spawn(git_spec());
    ASSERT_TRUE(child);
    pid = static_cast<pid_t>(child->id());
  }
  // Reaped already: the id is no longer a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
#endif  // !defined(_WIN32)

}  // namespace
