// The check that the engine's pull works on a branch with no upstream tracking.
#pragma once

#include <qel/settings_store.h>

#include <span>

#include "harness/harness.h"

namespace qel::check {

/// The check's one registration, "sync_works_without_upstream_tracking".
[[nodiscard]] std::span<const Registration> sync_no_upstream_registrations();

/// The scenario: a bare remote, a seeding clone and a working clone whose
/// branch loses its upstream; a newer commit pushed; pull_branch on the
/// working clone. Returns normally on a pass (or when git is missing, after
/// the skip line); stops with CheckFailure otherwise. Takes the empty-named
/// serialisation lock for its whole run.
void sync_works_without_upstream_tracking();

/// The last two verdicts of the scenario: the record holds no failure count
/// and no failure reason.
void check_no_failure_recorded(const SyncSettings& s);

}  // namespace qel::check
