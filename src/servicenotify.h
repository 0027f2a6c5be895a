#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcherobserver.h"
#include "journalfollower.h"

/// Tells systemd how the service is doing, through sd_notify(3): READY=1
/// once the follower runs, a STATUS= line kept current at most once a
/// second (for example "following smbd; 2 scanning, 5 queued, 1 retrying;
/// last ok alice at 10:42:03; last failure bob (maintenance mode) at
/// 10:41:57"), its times the local clock's, with the date in front when it
/// is not today's, so that the line is true whenever it is read; and, when
/// the unit sets WatchdogSec=, WATCHDOG=1 from the
/// dispatcher's loop at half that interval, so that a dispatcher that stops
/// turning is restarted. Without NOTIFY_SOCKET every call does nothing.
class serviceNotifier : public dispatcherObserver {
 public:
  /// `units`: what "following …" names.
  serviceNotifier(journalFollower& follower, std::string units);

  void loopTurned(const std::function<dispatcherCounts()>& counts) override;
  void scanEnded(const std::string& target, std::string_view failure) override;
  std::optional<clock::time_point> wakeBy() const override;

  /// The service stops: STOPPING=1.
  void stopping();

  using wallClock = std::chrono::system_clock;
  /// The status line for `counts`, read on the day of `now`; public for
  /// the tests.
  std::string statusLine(const dispatcherCounts& counts, wallClock::time_point now) const;
  /// What scanEnded() keeps, with the time of the end; public for the tests.
  void recordScan(const std::string& target, std::string_view failure, wallClock::time_point at);

 private:
  struct lastScan {
    std::string target;
    std::string failure;
    wallClock::time_point at;
  };

  journalFollower& follower;
  const std::string units;
  const bool notifying;
  // Zero when the unit sets no watchdog.
  std::chrono::microseconds watchdogInterval{0};
  bool ready = false;
  clock::time_point nextPing{};
  // Whether the status changed since it was last sent, and when that was.
  bool statusStale = true;
  clock::time_point statusSentAt{};
  dispatcherCounts sent;
  std::optional<lastScan> lastSuccess;
  std::optional<lastScan> lastFailure;
};
