#include "scanschedule.h"

#include <algorithm>

scanSchedule::scanSchedule(const scanSettings& settings) : settings(settings) {}

void scanSchedule::mark(const std::string& target) {
  entry& e = targets[target];
  switch (e.current) {
    case state::idle:
      enqueue(target, e);
      break;
    case state::running:
      e.again = true;
      break;
    case state::queued:
    case state::retryWaiting:
      break;
  }
}

std::optional<std::string> scanSchedule::startNext(clock::time_point now) {
  if (running >= settings.concurrency || queue.empty()) return std::nullopt;
  std::string target = std::move(queue.front());
  queue.pop_front();
  entry& e = targets.at(target);
  e.current = state::running;
  e.again = false;
  e.stopRequested = false;
  ++running;
  if (settings.timeout.count() > 0) setTimer(stopTimers, target, e, now + settings.timeout);
  return target;
}

void scanSchedule::scanEnded(const std::string& target, bool succeeded, clock::time_point now) {
  auto it = targets.find(target);
  if (it == targets.end() || it->second.current != state::running) return;
  entry& e = it->second;
  clearTimer(stopTimers, target, e);
  --running;
  if (succeeded) e.retryDelay = FIRST_RETRY_DELAY;

  if (succeeded || draining) {
    // After the journal's end a failure is reported and left: retrying for
    // ever would keep a service without input alive. A mark that came in
    // during the scan still gets its one further scan.
    if (e.again) {
      enqueue(target, e);
    } else {
      targets.erase(it);
    }
    return;
  }
  // Marks that came in during the failed scan fold into its retry.
  e.current = state::retryWaiting;
  e.again = false;
  setTimer(retryTimers, target, e, now + e.retryDelay);
  e.retryDelay = std::min(e.retryDelay * 2, std::max(settings.retryMaxDelay, FIRST_RETRY_DELAY));
}

std::vector<scanSchedule::stopRequest> scanSchedule::advance(clock::time_point now) {
  queueRetriesDueBy(now);
  std::vector<stopRequest> due;
  while (!stopTimers.empty() && stopTimers.begin()->first <= now) {
    std::string target = stopTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(stopTimers, target, e);
    if (!e.stopRequested) {
      e.stopRequested = true;
      setTimer(stopTimers, target, e, now + KILL_GRACE);
      due.push_back({target, false});
    } else {
      due.push_back({target, true});
    }
  }
  return due;
}

std::optional<scanSchedule::clock::time_point> scanSchedule::nextDeadline() const {
  std::optional<clock::time_point> next;
  if (!retryTimers.empty()) next = retryTimers.begin()->first;
  if (!stopTimers.empty() && (!next || stopTimers.begin()->first < *next)) next = stopTimers.begin()->first;
  return next;
}

void scanSchedule::drain() {
  draining = true;
  queueRetriesDueBy(clock::time_point::max());
}

void scanSchedule::queueRetriesDueBy(clock::time_point now) {
  while (!retryTimers.empty() && retryTimers.begin()->first <= now) {
    std::string target = retryTimers.begin()->second;
    entry& e = targets.at(target);
    clearTimer(retryTimers, target, e);
    enqueue(target, e);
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

void scanSchedule::enqueue(const std::string& target, entry& e) {
  e.current = state::queued;
  e.again = false;
  queue.push_back(target);
}

void scanSchedule::setTimer(std::set<timer>& timers, const std::string& target, entry& e,
                            clock::time_point at) {
  e.deadline = at;
  timers.emplace(at, target);
}

void scanSchedule::clearTimer(std::set<timer>& timers, const std::string& target, entry& e) {
  if (e.deadline) timers.erase({*e.deadline, target});
  e.deadline.reset();
}
