#include "scanschedule.h"

#include <algorithm>

scanSchedule::scanSchedule(const scanSettings& settings, std::chrono::seconds reportInterval)
    : settings(settings), reportInterval(reportInterval) {}

void scanSchedule::mark(const std::string& target, bool retry, clock::time_point now) {
  // The view taken at the first mark stays the key until the target is idle
  // again; every later step works with that one (`held`).
  auto it = targets.try_emplace(name(target)).first;
  const name held = it->first;
  entry& e = it->second;
  switch (e.current) {
    case state::idle:
      enqueue(held, e, retry);
      break;
    case state::running:
      e.again = true;
      e.active->lastMark = now;
      break;
    case state::settling:
      e.active->lastMark = now;
      settleUntilQuiet(held, e);
      break;
    case state::queued:
    case state::retryWaiting:
      break;
  }
}

std::optional<std::string> scanSchedule::startNext(clock::time_point now) {
  if (running >= settings.concurrency) return std::nullopt;
  std::deque<name>& queue = firstAttempts.empty() ? retries : firstAttempts;
  if (queue.empty()) return std::nullopt;
  const name target = queue.front();
  queue.pop_front();
  entry& e = targets.at(target);
  e.current = state::running;
  e.again = false;
  e.active = std::make_unique<activeScan>();
  e.active->startedAt = now;
  ++running;
  if (settings.timeout.count() > 0) setTimer(stopTimers, target, e.deadline, now + settings.timeout);
  if (reportInterval.count() > 0) setTimer(reportTimers, target, e.active->reportDue, now + reportInterval);
  return std::string(target);
}

void scanSchedule::scanEnded(std::string_view target, scanOutcome outcome, clock::time_point now) {
  auto it = targets.find(target);
  if (it == targets.end() || it->second.current != state::running) return;
  const name held = it->first;
  entry& e = it->second;
  clearTimer(stopTimers, held, e.deadline);
  clearTimer(reportTimers, held, e.active->reportDue);
  --running;
  if (outcome == scanOutcome::succeeded) e.retryDelay = FIRST_RETRY_DELAY;

  const bool retry = outcome == scanOutcome::failed || outcome == scanOutcome::cutShort;
  if (!retry || draining) {
    // After the journal's end a failure is reported and left: retrying for
    // ever would keep a service without input alive. A mark that came in
    // during the scan still gets its one further scan.
    const std::optional<clock::time_point> lastMark = e.active->lastMark;
    if (e.again && outcome == scanOutcome::succeeded && !draining && lastMark && *lastMark + SETTLE_QUIET > now) {
      // Changes keep coming: wait for a quiet moment, within the bound.
      e.current = state::settling;
      e.again = false;
      e.active->settleBound = now + SETTLE_BOUND;
      settleUntilQuiet(held, e);
    } else if (e.again) {
      e.active.reset();
      enqueue(held, e, retry);
    } else {
      forget(it);
    }
    return;
  }
  // Marks that came in during the failed scan fold into its retry.
  e.current = state::retryWaiting;
  e.again = false;
  e.active.reset();
  setTimer(retryTimers, held, e.deadline, now + e.retryDelay);
  e.retryDelay = std::min(e.retryDelay * 2, std::max(settings.retryMaxDelay, FIRST_RETRY_DELAY));
}

std::vector<scanSchedule::stopRequest> scanSchedule::advance(clock::time_point now) {
  queueRetriesDueBy(now);
  queueSettledBy(now);
  std::vector<stopRequest> due;
  while (!stopTimers.empty() && stopTimers.begin()->first <= now) {
    const name target = stopTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(stopTimers, target, e.deadline);
    if (!e.active->stopRequested) {
      e.active->stopRequested = true;
      setTimer(stopTimers, target, e.deadline, now + settings.stopGrace);
      due.push_back({std::string(target), false});
    } else {
      due.push_back({std::string(target), true});
    }
  }
  return due;
}

std::vector<scanSchedule::longScan> scanSchedule::stillRunning(clock::time_point now) {
  std::vector<longScan> due;
  while (!reportTimers.empty() && reportTimers.begin()->first <= now) {
    const name target = reportTimers.begin()->second;
    activeScan& scan = *targets.at(target).active;
    const clock::time_point at = *scan.reportDue;
    clearTimer(reportTimers, target, scan.reportDue);
    // The next report keeps to the interval's grid, however late this one
    // was looked at, and never falls due twice for one late look.
    clock::time_point next = at + reportInterval;
    while (next <= now) next += reportInterval;
    setTimer(reportTimers, target, scan.reportDue, next);
    due.push_back({std::string(target), std::chrono::duration_cast<std::chrono::seconds>(now - scan.startedAt)});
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
    const name target = settleTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(settleTimers, target, e.deadline);
    e.active.reset();
    enqueue(target, e, false);
  }
}

void scanSchedule::settleUntilQuiet(name target, entry& e) {
  clearTimer(settleTimers, target, e.deadline);
  const activeScan& scan = *e.active;
  const clock::time_point quiet = scan.lastMark ? *scan.lastMark + SETTLE_QUIET : scan.settleBound;
  setTimer(settleTimers, target, e.deadline, std::min(quiet, scan.settleBound));
}

void scanSchedule::queueRetriesDueBy(clock::time_point now) {
  while (!retryTimers.empty() && retryTimers.begin()->first <= now) {
    const name target = retryTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(retryTimers, target, e.deadline);
    enqueue(target, e, true);
  }
}

scanSchedule::state scanSchedule::stateOf(std::string_view target) const {
  auto it = targets.find(target);
  return it == targets.end() ? state::idle : it->second.current;
}

std::chrono::seconds scanSchedule::nextRetryDelay(std::string_view target) const {
  auto it = targets.find(target);
  return it == targets.end() ? FIRST_RETRY_DELAY : it->second.retryDelay;
}

void scanSchedule::enqueue(name target, entry& e, bool retry) {
  e.current = state::queued;
  e.again = false;
  (retry ? retries : firstAttempts).push_back(target);
}

void scanSchedule::setTimer(std::set<timer>& timers, name target, std::optional<clock::time_point>& slot,
                            clock::time_point at) {
  slot = at;
  timers.emplace(at, target);
}

void scanSchedule::clearTimer(std::set<timer>& timers, name target, std::optional<clock::time_point>& slot) {
  if (slot) timers.erase({*slot, target});
  slot.reset();
}

void scanSchedule::forget(std::unordered_map<name, entry>::iterator it) {
  targets.erase(it);
  // A hash table keeps its buckets after its entries have gone, and a
  // deque its block map: give them back once a quarter of the table is in
  // use, so that a flood of names costs memory only while it is worked off.
  if (targets.size() * 4 < targets.bucket_count() && targets.bucket_count() > MIN_BUCKETS_KEPT) targets.rehash(0);
  if (targets.empty()) {
    firstAttempts.shrink_to_fit();
    retries.shrink_to_fit();
  }
}
