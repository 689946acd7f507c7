// A request to stop, sent from one thread to work running on another: the
// part of std::stop_token that the engine needs, on every standard library
// (libc++ 16 ships none).
#pragma once

#include <functional>
#include <memory>

namespace qel {

namespace stop_detail {
struct State;
}  // namespace stop_detail

/// Tells whether a stop was requested of the source it came from. A token
/// made by default belongs to no source and is never stopped. Copies share
/// their source's state; tokens may be used from any thread.
class StopToken {
 public:
  StopToken() noexcept = default;

  /// True once `request_stop` was called on the source.
  [[nodiscard]] bool stop_requested() const noexcept;
  /// False for a token of no source.
  [[nodiscard]] bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stop_detail::State> state) noexcept
      : state_(std::move(state)) {}
  std::shared_ptr<stop_detail::State> state_;
};

/// Owns a stop state and sends its one stop request.
class StopSource {
 public:
  StopSource();

  /// Requests the stop and runs every registered callback on this thread
  /// before it returns. True when this call made the request, false when it
  /// had already been made.
  bool request_stop();
  [[nodiscard]] bool stop_requested() const noexcept;
  [[nodiscard]] StopToken get_token() const noexcept { return StopToken(state_); }

 private:
  std::shared_ptr<stop_detail::State> state_;
};

/// Runs `callback` once when a stop is requested of `token`'s source: at once
/// in the constructor when it already was, else on the requesting thread. The
/// destructor deregisters it and waits for a run of it that is under way on
/// another thread. A callback must be short and must neither request the stop
/// nor make or destroy a StopCallback of the same source.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback);
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback();

 private:
  friend class StopSource;
  std::shared_ptr<stop_detail::State> state_;
  std::function<void()> callback_;
};

}  // namespace qel
