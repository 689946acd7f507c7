/*
 * Carries a stop request from a source to its tokens through one shared State: a flag to poll and
 * a list of callbacks. The first request runs the registered callbacks on the requesting thread; a
 * callback made later runs at once in its constructor. A callback run by a request must not create
 * or destroy a StopCallback of the same State, because the mutex held around it is not recursive.
 */
#include <qel/stop_token.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace qel {

namespace stop_detail {

struct State {
  std::atomic<bool> stopped{false};
  // Held while callbacks run, so that a callback's deregistration waits for
  // a run of it on the requesting thread.
  std::mutex mutex;
  std::vector<StopCallback*> callbacks;
};

}  // namespace stop_detail

bool StopToken::stop_requested() const noexcept {
  return state_ && state_->stopped.load(std::memory_order_acquire);
}

StopSource::StopSource() : state_(std::make_shared<stop_detail::State>()) {}

bool StopSource::request_stop() {
  const std::lock_guard lock(state_->mutex);
  if (state_->stopped.exchange(true, std::memory_order_acq_rel)) return false;
  for (StopCallback* registered : state_->callbacks) registered->callback_();
  state_->callbacks.clear();
  return true;
}

bool StopSource::stop_requested() const noexcept {
  return state_->stopped.load(std::memory_order_acquire);
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback)
    : state_(token.state_), callback_(std::move(callback)) {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mutex);
    // Checked under the mutex: a concurrent request either finds this callback listed or is seen
    // here.
    if (!state_->stopped.load(std::memory_order_acquire)) {
      state_->callbacks.push_back(this);
      return;
    }
  }
  state_.reset();  // nothing to deregister later
  callback_();
}

StopCallback::~StopCallback() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  std::erase(state_->callbacks, this);
}

}  // namespace qel
