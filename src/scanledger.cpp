#include "scanledger.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {

// A request always covers something: a scope left empty (no line asked for
// anything narrower) means the whole target, as the scan command takes it.
scanScope nonEmpty(scanScope scope) { return scope.isEmpty() ? scanScope::wholeTarget() : scope; }

}  // namespace

scanLedger::scanLedger(const scanSettings& settings, std::function<clock::time_point()> now,
                       std::chrono::seconds reportInterval)
    : now(std::move(now)), schedule(settings, reportInterval) {}

void scanLedger::restore(std::span<const pendingScan> owed) {
  for (const pendingScan& scan : owed) {
    account& a = accounts[scan.target];
    scanRequest request{nonEmpty(scan.scope), {}};
    if (a.waiting)
      a.waiting->merge(request);
    else
      a.waiting = std::move(request);
    a.retries = std::max(a.retries, scan.retries);
    schedule.mark(scan.target, a.retries > 0);
  }
}

void scanLedger::mark(const std::string& target, const scanRequest& request) {
  account& a = accounts[target];
  if (a.waiting)
    a.waiting->merge(request);
  else
    a.waiting = request;
  schedule.mark(target, false, now());
}

std::optional<markedTarget> scanLedger::startNext() {
  auto target = schedule.startNext(now());
  if (!target) return std::nullopt;
  account& a = accounts[*target];
  // The scan covers everything asked for until now; marks from here on wait
  // for the next one.
  scanRequest request = a.waiting ? std::move(*a.waiting) : scanRequest{};
  a.waiting.reset();
  // Folders that earlier scans left with an old modification time keep
  // this scan from being shallow above them (scanScope::leftStale).
  if (auto stale = staleFolders.find(*target); stale != staleFolders.end()) {
    request.scope.merge(stale->second);
    staleFolders.erase(stale);
  }
  request.scope = nonEmpty(request.scope);
  a.running = request;
  return markedTarget{std::move(*target), std::move(request)};
}

void scanLedger::settle(const std::string& target, scanOutcome outcome, const scanScope& instead) {
  auto it = accounts.find(target);
  if (it == accounts.end() || !it->second.running) return;
  account& a = it->second;
  scanRequest ran = std::move(*a.running);
  a.running.reset();
  if (outcome == scanOutcome::succeeded || outcome == scanOutcome::unscannable) {
    scanScope left = ran.scope.leftStale();
    if (left.hasStaleFolders()) staleFolders[target].merge(left);
  }
  switch (outcome) {
    case scanOutcome::succeeded:
      a.retries = 0;
      break;
    case scanOutcome::unscannable:
      break;
    case scanOutcome::widened: {
      // Nothing the scan was to cover is settled without a scan that covers
      // it: the wider request waits, with what came meanwhile.
      scanRequest wider{nonEmpty(instead), {}};
      if (a.waiting) wider.merge(*a.waiting);
      a.waiting = std::move(wider);
      break;
    }
    case scanOutcome::failed:
    case scanOutcome::cutShort:
      if (outcome == scanOutcome::failed) ++a.retries;
      // The next scan covers what this one did and whatever was asked for
      // meanwhile.
      if (a.waiting) ran.merge(*a.waiting);
      a.waiting = std::move(ran);
      break;
  }
  schedule.scanEnded(target, outcome, now());
  if (outcome == scanOutcome::widened) schedule.mark(target);
  if (!a.waiting) accounts.erase(it);
}

void scanLedger::stop() {
  std::vector<std::string> running;
  for (const auto& [target, a] : accounts)
    if (a.running) running.push_back(target);
  for (const auto& target : running) settle(target, scanOutcome::cutShort);
}

std::vector<scanSchedule::stopRequest> scanLedger::advance() { return schedule.advance(now()); }

std::vector<scanSchedule::longScan> scanLedger::stillRunning() { return schedule.stillRunning(now()); }

std::optional<scanLedger::clock::time_point> scanLedger::nextDeadline() const { return schedule.nextDeadline(); }

void scanLedger::drain() { schedule.drain(); }

bool scanLedger::isBusyWith(const std::string& target) const {
  return schedule.stateOf(target) != scanSchedule::state::idle;
}

std::vector<pendingScan> scanLedger::owed() const {
  std::vector<pendingScan> all;
  all.reserve(accounts.size());
  for (const auto& [target, a] : accounts) {
    scanScope scope;
    if (a.waiting) scope.merge(a.waiting->scope);
    if (a.running) scope.merge(a.running->scope);
    all.push_back({target, nonEmpty(scope), a.retries});
  }
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.target < y.target; });
  return all;
}

void scanLedger::oweGapScans(std::span<const std::string> targets) {
  gapDebt.insert(targets.begin(), targets.end());
}

journalState scanLedger::savedState(std::string lastRead) const {
  journalState state{std::move(lastRead), owed()};
  if (gapDebt.empty()) return state;
  std::map<std::string, pendingScan> merged;
  for (auto& scan : state.pending) merged.emplace(scan.target, std::move(scan));
  for (const auto& target : gapDebt) {
    auto [it, added] = merged.try_emplace(target, pendingScan{target, scanScope::wholeTarget(), 0});
    if (!added) it->second.scope = scanScope::wholeTarget();
  }
  state.pending.clear();
  for (auto& [target, scan] : merged) state.pending.push_back(std::move(scan));
  return state;
}
