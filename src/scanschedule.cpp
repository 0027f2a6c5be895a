#include "scanschedule.h"

#include <algorithm>

scanSchedule::scanSchedule(const scanSettings& settings, std::chrono::seconds reportInterval)
    : settings(settings), reportInterval(reportInterval) {}

void scanSchedule::mark(const std::string& target, bool retry, clock::time_point now) {
  entry& e = targets[target];
  switch (e.current) {
    case state::idle:
      enqueue(target, e, retry);
      break;
    case state::running:
      e.again = true;
      e.lastMark = now;
      break;
    case state::settling:
      e.lastMark = now;
      settleUntilQuiet(target, e);
      break;
    case state::queued:
    case state::retryWaiting:
      break;
  }
}

std::optional<std::string> scanSchedule::startNext(clock::time_point now) {
  if (running >= settings.concurrency) return std::nullopt;
  std::deque<std::string>& queue = firstAttempts.empty() ? retries : firstAttempts;
  if (queue.empty()) return std::nullopt;
  std::string target = std::move(queue.front());
  queue.pop_front();
  entry& e = targets.at(target);
  e.current = state::running;
  e.again = false;
  e.stopRequested = false;
  e.startedAt = now;
  ++running;
  if (settings.timeout.count() > 0) setTimer(stopTimers, target, e.deadline, now + settings.timeout);
  if (reportInterval.count() > 0) setTimer(reportTimers, target, e.reportDue, now + reportInterval);
  return target;
}

void scanSchedule::scanEnded(const std::string& target, scanOutcome outcome, clock::time_point now) {
  auto it = targets.find(target);
  if (it == targets.end() || it->second.current != state::running) return;
  entry& e = it->second;
  clearTimer(stopTimers, target, e.deadline);
  clearTimer(reportTimers, target, e.reportDue);
  --running;
  if (outcome == scanOutcome::succeeded) e.retryDelay = FIRST_RETRY_DELAY;

  const bool retry = outcome == scanOutcome::failed || outcome == scanOutcome::cutShort;
  if (!retry || draining) {
    // After the journal's end a failure is reported and left: retrying for
    // ever would keep a service without input alive. A mark that came in
    // during the scan still gets its one further scan.
    if (e.again && outcome == scanOutcome::succeeded && !draining && e.lastMark && *e.lastMark + SETTLE_QUIET > now) {
      // Changes keep coming: wait for a quiet moment, within the bound.
      e.current = state::settling;
      e.again = false;
      e.settleBound = now + SETTLE_BOUND;
      settleUntilQuiet(target, e);
    } else if (e.again) {
      e.lastMark.reset();
      enqueue(target, e, retry);
    } else {
      targets.erase(it);
    }
    return;
  }
  // Marks that came in during the failed scan fold into its retry.
  e.current = state::retryWaiting;
  e.again = false;
  e.lastMark.reset();
  setTimer(retryTimers, target, e.deadline, now + e.retryDelay);
  e.retryDelay = std::min(e.retryDelay * 2, std::max(settings.retryMaxDelay, FIRST_RETRY_DELAY));
}

std::vector<scanSchedule::stopRequest> scanSchedule::advance(clock::time_point now) {
  queueRetriesDueBy(now);
  queueSettledBy(now);
  std::vector<stopRequest> due;
  while (!stopTimers.empty() && stopTimers.begin()->first <= now) {
    std::string target = stopTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(stopTimers, target, e.deadline);
    if (!e.stopRequested) {
      e.stopRequested = true;
      setTimer(stopTimers, target, e.deadline, now + settings.stopGrace);
      due.push_back({target, false});
    } else {
      due.push_back({target, true});
    }
  }
  return due;
}

std::vector<scanSchedule::longScan> scanSchedule::stillRunning(clock::time_point now) {
  std::vector<longScan> due;
  while (!reportTimers.empty() && reportTimers.begin()->first <= now) {
    std::string target = reportTimers.begin()->second;
    entry& e = targets.at(target);
    const clock::time_point at = *e.reportDue;
    clearTimer(reportTimers, target, e.reportDue);
    // The next report keeps to the interval's grid, however late this one
    // was looked at, and never falls due twice for one late look.
    clock::time_point next = at + reportInterval;
    while (next <= now) next += reportInterval;
    setTimer(reportTimers, target, e.reportDue, next);
    due.push_back({target, std::chrono::duration_cast<std::chrono::seconds>(now - e.startedAt)});
  }
  return due;
}

std::optional<scanSchedule::clock::time_point> scanSchedule::nextDeadline() const {
  std::optional<clock::time_point> next;
  for (const auto* timers : {&retryTimers, &stopTimers, &reportTimers, &settleTimers})
    if (!timers->empty() && (!next || timers->begin()->first < *next)) next = timers->begin()->first;
  return next;
}

void scanSchedule::drain() {
  draining = true;
  queueRetriesDueBy(clock::time_point::max());
  queueSettledBy(clock::time_point::max());
}

void scanSchedule::queueSettledBy(clock::time_point now) {
  while (!settleTimers.empty() && settleTimers.begin()->first <= now) {
    std::string target = settleTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(settleTimers, target, e.deadline);
    e.lastMark.reset();
    enqueue(target, e, false);
  }
}

void scanSchedule::settleUntilQuiet(const std::string& target, entry& e) {
  clearTimer(settleTimers, target, e.deadline);
  const clock::time_point quiet = e.lastMark ? *e.lastMark + SETTLE_QUIET : e.settleBound;
  setTimer(settleTimers, target, e.deadline, std::min(quiet, e.settleBound));
}

void scanSchedule::queueRetriesDueBy(clock::time_point now) {
  while (!retryTimers.empty() && retryTimers.begin()->first <= now) {
    std::string target = retryTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(retryTimers, target, e.deadline);
    enqueue(target, e, true);
  }
}

scanSchedule::state scanSchedule::stateOf(const std::string& target) const {
  auto it = targets.find(target);
  return it == targets.end() ? state::idle : it->second.current;
}

std::chrono::seconds scanSchedule::nextRetryDelay(const std::string& target) const {
  auto it = targets.find(target);
  return it == targets.end() ? FIRST_RETRY_DELAY : it->second.retryDelay;
}

void scanSchedule::enqueue(const std::string& target, entry& e, bool retry) {
  e.current = state::queued;
  e.again = false;
  (retry ? retries : firstAttempts).push_back(target);
}

void scanSchedule::setTimer(std::set<timer>& timers, const std::string& target,
                            std::optional<clock::time_point>& slot, clock::time_point at) {
  slot = at;
  timers.emplace(at, target);
}

void scanSchedule::clearTimer(std::set<timer>& timers, const std::string& target,
                              std::optional<clock::time_point>& slot) {
  if (slot) timers.erase({*slot, target});
  slot.reset();
}
