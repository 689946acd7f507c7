#include "platform/running_groups_posix.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "platform/process.h"

namespace qel::platform {

namespace {

// The children that run in a group of their own, for kill_running_groups():
// a signal handler can reach only what is global. A slot holds a leader's id
// from its spawn until just before it is reaped, while the id names our group
// and nothing else. More children at once than slots go unnoted.
constexpr std::size_t kGroupSlots = 64;
std::array<std::atomic<pid_t>, kGroupSlots> g_running_groups{};

}  // namespace

void note_group(pid_t leader) noexcept {
  for (auto& slot : g_running_groups) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, leader)) return;
  }
}

void forget_group(pid_t leader) noexcept {
  for (auto& slot : g_running_groups) {
    pid_t noted = leader;
    if (slot.compare_exchange_strong(noted, 0)) return;
  }
}

void kill_running_groups() noexcept {
  for (const auto& slot : g_running_groups) {
    if (const pid_t leader = slot.load(); leader > 0) (void)::kill(-leader, SIGKILL);
  }
}

}  // namespace qel::platform
