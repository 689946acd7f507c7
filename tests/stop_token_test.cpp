/*
 * Checks on one thread which callbacks a stop request runs and how often, then uses a second
 * thread to check that destroying a running callback blocks until it ends.
 */
#include <gtest/gtest.h>
#include <qel/stop_token.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StopToken, RequestRunsEachRegisteredCallbackOnceAndLateOnesAtOnce) {
  qel::StopSource source;
  const qel::StopToken token = source.get_token();
  int early = 0, late = 0, gone = 0;
  const qel::StopCallback registered(token, [&] { ++early; });
  // The optional lets this callback be destroyed before the request, while `registered` stays
  // alive through it.
  std::optional<qel::StopCallback> deregistered;
  deregistered.emplace(token, [&] { ++gone; });
  deregistered.reset();
  EXPECT_FALSE(token.stop_requested());

  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop()) << "only the first request counts";
  EXPECT_TRUE(token.stop_requested());
  const qel::StopCallback after(token, [&] { ++late; });
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1) << "a callback made after the request runs in its constructor";
  EXPECT_EQ(gone, 0) << "a destroyed callback never runs";

  const qel::StopToken none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());
}

TEST(StopToken, DestructionWaitsForACallbackRunningOnAnotherThread) {
  qel::StopSource source;
  std::atomic<bool> started{false}, finished{false};
  std::thread requester;
  {
    const qel::StopCallback slow(source.get_token(), [&] {
      started = true;
      // Holds the callback open so that a destructor that did not wait would reach the check with
      // `finished` still false.
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    requester = std::thread([&] { source.request_stop(); });
    while (!started) std::this_thread::yield();
  }  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  // Joined only after the check, since join also waits for the callback and would hide an early
  // return.
  requester.join();
}

}  // namespace
