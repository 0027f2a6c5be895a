/*
 * Collects the dispatcher's scan counts and scan results and sends them to systemd as notify
 * messages. scanEnded only stores a result and marks the status stale; the next loopTurned that
 * finds the last status old enough sends it, together with a readiness or watchdog line that is
 * due. wakeBy uses the same deadlines to tell the dispatcher when to turn again, so the two must
 * change together.
 */
#include "servicenotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

constexpr std::chrono::seconds STATUS_INTERVAL{1};
// Until the watcher has started the follower, the loop looks again this
// often, so that READY=1 follows it closely.
constexpr std::chrono::milliseconds READY_POLL{50};

// "at 10:42:03", or "at 2027-01-02 10:42:03" on another day than `now`'s,
// in local time.
std::string clockTime(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  const std::time_t when = std::chrono::system_clock::to_time_t(at);
  const std::time_t today = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  std::tm localToday{};
  if (localtime_r(&when, &local) == nullptr || localtime_r(&today, &localToday) == nullptr) return "at an unknown time";
  // The day of the year alone would match 2 January of two different years, so the year is
  // compared too.
  const bool sameDay = local.tm_year == localToday.tm_year && local.tm_yday == localToday.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, sameDay ? "at %H:%M:%S" : "at %Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

serviceNotifier::serviceNotifier(journalFollower& follower, std::string units)
    : follower(follower), units(std::move(units)), notifying(std::getenv("NOTIFY_SOCKET") != nullptr) {
  std::uint64_t usec = 0;
  // The 0 keeps the environment variables in place. The interval comes in microseconds and is
  // stored only when the watchdog is on for this process.
  if (notifying && sd_watchdog_enabled(0, &usec) > 0) watchdogInterval = std::chrono::microseconds(usec);
}

std::string serviceNotifier::statusLine(const dispatcherCounts& counts, wallClock::time_point now) const {
  std::string line = "following " + units + "; " + std::to_string(counts.scanning) + " scanning, " +
                     std::to_string(counts.queued) + " queued, " + std::to_string(counts.retrying) + " retrying";
  if (lastSuccess) line += "; last ok " + lastSuccess->target + " " + clockTime(lastSuccess->at, now);
  if (lastFailure)
    line += "; last failure " + lastFailure->target + " (" + lastFailure->failure + ") " +
            clockTime(lastFailure->at, now);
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
  // Half the interval leaves room for a late turn: with WatchdogSec=30 a ping is due 15 s after
  // the last. nextPing starts at the clock's epoch, so the first turn pings at once.
  if (watchdogInterval.count() > 0 && now >= nextPing) {
    message += "WATCHDOG=1\n";
    nextPing = now + watchdogInterval / 2;
  }
  const dispatcherCounts current = counts();
  if (current.scanning != sent.scanning || current.queued != sent.queued || current.retrying != sent.retrying)
    statusStale = true;
  if (statusStale && now - statusSentAt >= STATUS_INTERVAL) {
    message += "STATUS=" + statusLine(current, wallClock::now()) + "\n";
    sent = current;
    statusSentAt = now;
    statusStale = false;
  }
  if (!message.empty()) sd_notify(0, message.c_str());
}

void serviceNotifier::scanEnded(const std::string& target, std::string_view failure) {
  if (notifying) recordScan(target, failure, wallClock::now());
}

void serviceNotifier::recordScan(const std::string& target, std::string_view failure, wallClock::time_point at) {
  lastScan scan{target, std::string(failure), at};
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
  // A change 0.3 s after the last status waits the other 0.7 s; without this deadline an idle loop
  // could leave it unsent.
  if (statusStale) earliest(statusSentAt + STATUS_INTERVAL);
  // Empty when the service is ready, has no watchdog and has sent its latest status: no deadline
  // is pending.
  return at;
}

void serviceNotifier::stopping() {
  if (notifying) sd_notify(0, "STOPPING=1");
}
