#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// How many targets the dispatcher has in hand.
struct dispatcherCounts {
  std::size_t scanning = 0;
  std::size_t queued = 0;
  std::size_t retrying = 0;
};

/// What the dispatcher tells whoever reports on it (systemd's status line
/// and watchdog). All calls come from the dispatcher thread and must return
/// at once: nothing here may wait.
class dispatcherObserver {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~dispatcherObserver() = default;

  /// One turn of the dispatcher's loop is done: it is making progress.
  virtual void loopTurned(const std::function<dispatcherCounts()>& counts) = 0;
  /// A scan of `target` ended; `failure` says how, empty for a success.
  virtual void scanEnded(const std::string& target, std::string_view failure) = 0;
  /// The loop must turn again by then, even with nothing to do.
  virtual std::optional<clock::time_point> wakeBy() const = 0;
};
