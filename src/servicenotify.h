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
/// last ok alice 12 s ago; last failure bob (exited with status 1) 3 min
/// ago"), and, when the unit sets WatchdogSec=, WATCHDOG=1 from the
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

  /// The status line for `counts` at `now`; public for the tests.
  std::string statusLine(const dispatcherCounts& counts, clock::time_point now) const;

 private:
  struct lastScan {
    std::string target;
    std::string failure;
    clock::time_point at;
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
