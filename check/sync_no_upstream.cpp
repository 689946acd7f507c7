#include "sync_no_upstream.h"

#include <qel/sync.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <string>

#include "common/sync_fixtures.h"
#include "harness/assert.h"
#include "harness/serial_lock.h"

namespace qel::check {

void check_no_failure_recorded(const SyncSettings& s) {
  check_eq(s.consecutive_failures, std::uint32_t{0},
           "no-upstream pull must succeed (no failure recorded); reason=" +
               diagnostic_form(s.last_failure_reason));
  check_that(!s.last_failure_reason.has_value(),
             "assertion failed: s.last_failure_reason.is_none()");
}

void sync_works_without_upstream_tracking() {
  // QEL_HOME is process-wide: no other serialised check may see the override.
  std::scoped_lock serialised(serial_lock(""));

  if (!git_available()) {
    // A skip line that cannot be written changes nothing: the check passes either way.
    (void)std::fputs("skip sync_works_without_upstream_tracking: git not on PATH\n", stderr);
    return;
  }

  // Declared in this order so that the override ends before the scratch
  // directory is removed, on every way out.
  const ScratchDir scratch;
  const HomeOverride home(scratch.path());

  const std::filesystem::path remote = scratch.path() / "fake-remote.git";
  const std::filesystem::path seeder = scratch.path() / "seeder";
  const std::filesystem::path worktree = scratch.path() / "worktree";

  init_bare_remote(remote);
  clone_repo(remote, seeder);
  // Whatever git named the unborn branch is pushed and pulled throughout.
  const std::string branch = current_branch(seeder);
  commit_file(seeder, "seed.txt", "seed\n", "seed commit");
  git_ok(seeder, {"push", "origin", branch});

  clone_repo(remote, worktree);
  const ProcessOutput unset_upstream = git_output(worktree, {"branch", "--unset-upstream"});
  const ProcessOutput upstream = git_output(worktree, {"rev-parse", "--abbrev-ref", "@{upstream}"});
  if (upstream.status.success()) {
    fail("precondition: worktree must have NO upstream tracking after --unset-upstream");
  }

  commit_file(seeder, "seed.txt", "seed v2\n", "seed commit v2");
  git_ok(seeder, {"push", "origin", branch});

  if (auto pulled = pull_branch(branch, worktree); !pulled) {
    fail("pull_branch must succeed without upstream tracking (Pitfall 4): " +
         debug_form(pulled.error()));
  }

  check_eq(read_text(worktree / "seed.txt"), std::string("seed v2\n"),
           "pull_branch must have fetched + rebased the remote's newer commit without upstream "
           "tracking (Pitfall 4)");

  const SyncSettings s = load_sync_settings();
  check_no_failure_recorded(s);
}

std::span<const Registration> sync_no_upstream_registrations() {
  static const std::array<Registration, 1> registrations{Registration{
      .name = "sync_works_without_upstream_tracking",
      .ignored = false,
      .ignore_reason = std::nullopt,
      .expected_failure = std::nullopt,
      .kind = Kind::Integration,
      .body = sync_works_without_upstream_tracking,
      .where = std::source_location::current(),
  }};
  return registrations;
}

}  // namespace qel::check
