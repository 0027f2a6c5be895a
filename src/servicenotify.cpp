/*
 * Reports the service's state to systemd from the dispatcher's loop. loopTurned gathers whatever
 * is due into one message and sends it with a single sd_notify call; scanEnded only records an
 * outcome and marks the status stale; wakeBy says when the next message falls due. They share
 * their state without a lock, so calls must not overlap.
 */
#include "servicenotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::chrono::seconds STATUS_INTERVAL{1};
// Until the watcher has started the follower, the loop looks again this
// often, so that READY=1 follows it closely.
constexpr std::chrono::milliseconds READY_POLL{50};

// Changes to a larger unit only from two of it and rounds down: 119 gives "119 s", 120 "2 min",
// 7199 "119 min" and 7200 "2 h".
std::string age(dispatcherObserver::clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

}  // namespace

serviceNotifier::serviceNotifier(journalFollower& follower, std::string units)
    : follower(follower), units(std::move(units)), notifying(std::getenv("NOTIFY_SOCKET") != nullptr) {
  std::uint64_t usec = 0;
  if (notifying && sd_watchdog_enabled(0, &usec) > 0) watchdogInterval = std::chrono::microseconds(usec);
}

std::string serviceNotifier::statusLine(const dispatcherCounts& counts, clock::time_point now) const {
  std::string line = "following " + units + "; " + std::to_string(counts.scanning) + " scanning, " +
                     std::to_string(counts.queued) + " queued, " + std::to_string(counts.retrying) + " retrying";
  if (lastSuccess) line += "; last ok " + lastSuccess->target + " " + age(now - lastSuccess->at) + " ago";
  if (lastFailure)
    line += "; last failure " + lastFailure->target + " (" + lastFailure->failure + ") " +
            age(now - lastFailure->at) + " ago";
  return line;
}

void serviceNotifier::loopTurned(const std::function<dispatcherCounts()>& counts) {
  if (!notifying) return;
  const auto now = clock::now();
  std::string message;
  if (!ready && follower.isRunning()) {
    ready = true;
    message += "READY=1\n";
  }
  if (watchdogInterval.count() > 0 && now >= nextPing) {
    message += "WATCHDOG=1\n";
    // Pinging at half the interval leaves room for a late turn: a 30 s watchdog is pinged every 15
    // s or so.
    nextPing = now + watchdogInterval / 2;
    // The ages in the line move on too.
    statusStale = true;
  }
  const dispatcherCounts current = counts();
  // The flag is only raised here, so a change that comes too soon after the last line stays
  // pending until the next one goes out.
  if (current.scanning != sent.scanning || current.queued != sent.queued || current.retrying != sent.retrying)
    statusStale = true;
  if (statusStale && now - statusSentAt >= STATUS_INTERVAL) {
    message += "STATUS=" + statusLine(current, now) + "\n";
    sent = current;
    statusSentAt = now;
    statusStale = false;
  }
  if (!message.empty()) sd_notify(0, message.c_str());
}

void serviceNotifier::scanEnded(const std::string& target, std::string_view failure) {
  if (!notifying) return;
  // An empty failure means success. Each outcome replaces the last of its kind, so the status line
  // shows the newest of both.
  lastScan scan{target, std::string(failure), clock::now()};
  (failure.empty() ? lastSuccess : lastFailure) = std::move(scan);
  statusStale = true;
}

std::optional<dispatcherObserver::clock::time_point> serviceNotifier::wakeBy() const {
  if (!notifying) return std::nullopt;
  std::optional<clock::time_point> at;
  auto earliest = [&](clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  if (!ready) earliest(clock::now() + READY_POLL);
  if (watchdogInterval.count() > 0) earliest(nextPing);
  // This time may already have passed, which asks for a turn at once.
  if (statusStale) earliest(statusSentAt + STATUS_INTERVAL);
  return at;
}

void serviceNotifier::stopping() {
  if (notifying) sd_notify(0, "STOPPING=1");
}
