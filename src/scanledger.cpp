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
    auto it = accounts.try_emplace(scan.target).first;
    account& a = it->second;
    a.waiting.merge(scanRequest{nonEmpty(scan.scope), {}});
    a.retries = std::max(a.retries, scan.retries);
    schedule.mark(it->first, a.retries > 0);
  }
}

void scanLedger::mark(const std::string& target, const scanRequest& request) {
  auto it = accounts.try_emplace(target).first;
  it->second.waiting.merge(request);
  schedule.mark(it->first, false, now());
}

std::optional<markedTarget> scanLedger::startNext() {
  auto target = schedule.startNext(now());
  if (!target) return std::nullopt;
  // The schedule refers to the account's name, so the account is there.
  account& a = accounts.at(*target);
  // The scan covers everything asked for until now; marks from here on wait
  // for the next one.
  scanRequest request = a.waiting.take();
  // Folders that earlier scans left with an old modification time keep
  // this scan from being shallow above them (scanScope::leftStale).
  if (auto stale = staleFolders.find(*target); stale != staleFolders.end()) {
    request.scope.merge(stale->second);
    staleFolders.erase(stale);
    giveBackBuckets(staleFolders);
  }
  request.scope = nonEmpty(request.scope);
  a.running = std::make_unique<scanRequest>(request);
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
      if (a.waiting) wider.merge(a.waiting.get());
      a.waiting.assign(std::move(wider));
      break;
    }
    case scanOutcome::failed:
    case scanOutcome::cutShort:
      if (outcome == scanOutcome::failed) ++a.retries;
      // The next scan covers what this one did and whatever was asked for
      // meanwhile.
      if (a.waiting) ran.merge(a.waiting.get());
      a.waiting.assign(std::move(ran));
      break;
  }
  schedule.scanEnded(it->first, outcome, now());
  if (outcome == scanOutcome::widened) schedule.mark(it->first);
  forgetIfSettled(it);
}

void scanLedger::forgetIfSettled(accountTable::iterator it) {
  const account& a = it->second;
  if (a.waiting || a.running || schedule.stateOf(it->first) != scanSchedule::state::idle) return;
  accounts.erase(it);
  giveBackBuckets(accounts);
}

// Names are collected first because settle() works on the map being walked and can erase from it.
// A cut scan's request goes back to waiting, so owed() still lists its target afterwards.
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
    // An account that owes nothing is one the schedule was still busy with.
    if (!a.waiting && !a.running) continue;
    scanScope scope;
    if (a.waiting) scope.merge(a.waiting.get().scope);
    if (a.running) scope.merge(a.running->scope);
    all.push_back({target, nonEmpty(scope), a.retries});
  }
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.target < y.target; });
  return all;
}

void scanLedger::oweGapScans(std::span<const std::string> targets) {
  gapDebt.insert(targets.begin(), targets.end());
}

const scanRequest& scanLedger::waitingRequest::wholeTargetRequest() {
  static const scanRequest whole{scanScope::wholeTarget()};
  return whole;
}

bool scanLedger::waitingRequest::isWholeTargetOnly(const scanRequest& request) {
  return request.scope == wholeTargetRequest().scope && request.renames.empty() && !request.renamesDropped &&
         !request.renamesOnly;
}

void scanLedger::waitingRequest::merge(const scanRequest& later) {
  if (!has_value()) {
    assign(later);
    return;
  }
  // The whole target absorbs another whole target and nothing changes.
  if (wholeTargetOnly && isWholeTargetOnly(later)) return;
  if (!detail) detail = std::make_unique<scanRequest>(wholeTargetRequest());
  detail->merge(later);
  wholeTargetOnly = isWholeTargetOnly(*detail);
  if (wholeTargetOnly) detail.reset();
}

void scanLedger::waitingRequest::assign(scanRequest request) {
  wholeTargetOnly = isWholeTargetOnly(request);
  if (wholeTargetOnly)
    detail.reset();
  else if (detail)
    *detail = std::move(request);
  else
    detail = std::make_unique<scanRequest>(std::move(request));
}

scanRequest scanLedger::waitingRequest::take() {
  scanRequest taken;
  if (detail)
    taken = std::move(*detail);
  else if (wholeTargetOnly)
    taken = wholeTargetRequest();
  detail.reset();
  wholeTargetOnly = false;
  return taken;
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
