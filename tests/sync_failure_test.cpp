// The names of the cycle's steps, refusals and phases, and a failure's debug form.
#include <gtest/gtest.h>
#include <qel/sync_failure.h>
#include <qel/sync_options.h>

#include <optional>

namespace {

using qel::Refusal;
using qel::SyncPhase;
using qel::SyncStep;

TEST(SyncCycleNames, AreStableAndDebugFormShowsEverything) {
  EXPECT_EQ(qel::to_string(SyncStep::Push), "push");
  EXPECT_EQ(qel::to_string(Refusal::NotOnBranch), "not-on-branch");
  EXPECT_EQ(qel::to_string(SyncPhase::Rebasing), "rebasing");
  const qel::SyncFailure failure{.step = SyncStep::Fetch,
                                 .refusal = std::nullopt,
                                 .git = qel::Nonzero{"fatal: x\n"},
                                 .message = "git fetch: fatal: x"};
  EXPECT_EQ(
      qel::debug_form(failure),
      R"(SyncFailure { step: fetch, git: Nonzero { stderr: "fatal: x\n" }, message: "git fetch: fatal: x" })");
}

TEST(SyncFailureDebugForm, NamesTheRefusal) {
  EXPECT_EQ(
      qel::debug_form(qel::refusal(Refusal::InvalidUrl, "'-x' is not a repository URL")),
      R"(SyncFailure { step: refused, refusal: invalid-url, message: "'-x' is not a repository URL" })");
}

}  // namespace
