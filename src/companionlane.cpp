#include "companionlane.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "companionprotocol.h"
#include "output.h"

namespace {

// How long a replaced worker gets to end after SIGTERM.
constexpr std::chrono::seconds STOP_GRACE{3};
// How soon a disabled or removed app is noticed (the worker is replaced when
// older), and how soon one enabled again is.
constexpr std::chrono::seconds COMPANION_RECHECK{60};
// How long occ's app list may take when the app is found missing.
constexpr std::chrono::seconds APP_STATE_BOUND{30};
// Where the kernel gives no pidfds, an ended worker is looked for this often.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};

}  // namespace

companionLaneParts serviceCompanionLaneParts() {
  return {[](const std::string& command, const companionWorker::limits& limits) -> std::unique_ptr<companionChannel> {
            return std::make_unique<companionWorker>(command, limits);
          },
          [](const std::string& occPrefix) { return readCompanionAppState(occPrefix, APP_STATE_BOUND); },
          companionChannel::clock::now};
}

companionLane::companionLane(companionLaneEvents& events, companionLaneParts parts)
    : events(events), parts(std::move(parts)) {}

void companionLane::start(const scanSettings& next, const std::string& prefix) {
  settings = next;
  occPrefix = prefix;
  if (settings.companionApp) startWorker();
}

void companionLane::reconfigure(const scanSettings& next, const std::string& prefix) {
  if (next.companionApp != settings.companionApp || next.companionTimeout != settings.companionTimeout ||
      next.stopGrace != settings.stopGrace || prefix != occPrefix)
    replaceDue = worker != nullptr || next.companionApp;
  settings = next;
  occPrefix = prefix;
}

void companionLane::startWorker() {
  companionWorker::limits limits;
  limits.requestDeadline = settings.companionTimeout;
  limits.stopGrace = settings.stopGrace;
  limits.maxAge = COMPANION_RECHECK;
  worker = parts.startWorker(companionCommand(occPrefix), limits);
}

// A minute after the app was found missing, the next request tries it
// again: an app enabled meanwhile is back from then on.
void companionLane::retryIfDue() {
  if (worker || !settings.companionApp || !downSince || parts.now() - *downSince < COMPANION_RECHECK) return;
  downSince.reset();
  startWorker();
}

bool companionLane::take(const markedTarget& scan) {
  // A busy worker holds up no other target: a plain scan covers it.
  if (!worker || replaceDue || worker->busy()) return false;
  const std::uint64_t id = nextRequestId++;
  // A request held back once runs as it is the next time: a guess must
  // never keep a change out for long.
  const bool mayWait = heldBack.count(scan.name) == 0;
  auto line = companionRequestLine(id, scan.name, scan.request.renames, scan.request.scope,
                                   scan.request.renamesOnly && !scan.request.renames.empty(), mayWait);
  if (!line) return false;
  queue.push_back({scan.name, id, std::move(*line), scan.request.scope});
  return true;
}

void companionLane::send() {
  while (worker && worker->busy() && !queue.empty()) {
    companionScan next = std::move(queue.front());
    queue.pop_front();
    events.scanWithoutCompanion(next.target, next.scope);
  }
  while (worker && worker->idle() && !inFlight && !queue.empty()) {
    companionScan next = std::move(queue.front());
    queue.pop_front();
    printOut("Send to quillmere:apply: ", std::string_view(next.line).substr(0, next.line.size() - 1));
    if (!worker->send(next.id, next.line)) {
      const std::string why = std::strerror(errno);
      events.companionScanEnded(next.target, scanOutcome::failed, "quillmere:apply could not be started: " + why,
                                {resultLine::level::error, "quillmere:apply could not be started: ",
                                 next.target + ": " + why});
      continue;
    }
    inFlightTimedOut = false;
    inFlight = std::move(next);
  }
}

void companionLane::addPollFds(std::vector<pollfd>& fds) const {
  if (!worker || !worker->running()) return;
  fds.push_back({worker->outputFd(), POLLIN, 0});
  fds.push_back({worker->wantsToWrite() ? worker->inputFd() : -1, POLLOUT, 0});
  fds.push_back({worker->pidfd(), POLLIN, 0});
}

std::optional<companionLane::clock::time_point> companionLane::nextDeadline() const {
  if (!worker) return std::nullopt;
  auto deadline = worker->nextDeadline();
  if (worker->running() && worker->pidfd() < 0) {
    const auto look = parts.now() + REAP_INTERVAL;
    if (!deadline || look < *deadline) deadline = look;
  }
  return deadline;
}

void companionLane::pump() {
  if (!worker) return;
  auto progress = worker->pump();
  if (progress.unanswered && inFlight) {
    const companionScan lost = std::move(*inFlight);
    inFlight.reset();
    printErr("quillmere:apply " + progress.unansweredWhy + ", scanning without it: ", lost.target);
    events.scanWithoutCompanion(lost.target, lost.scope);
  }
  if (progress.answer && inFlight) {
    const std::string target = std::move(inFlight->target);
    inFlight.reset();
    if (wasMissing) {
      // The first answer since it was found missing: it is back.
      printOut("The companion app is enabled in Nextcloud again: renames keep their file ids");
      wasMissing = false;
    }
    appState = companionAppState::enabled;
    settleAnswer(target, *progress.answer);
  }
  if (progress.ended) {
    if (inFlight && progress.notInstalled) {
      // Scanned at once without the app, below.
      queue.push_front(std::move(*inFlight));
      inFlight.reset();
    } else if (inFlight) {
      const std::string target = std::move(inFlight->target);
      inFlight.reset();
      events.companionScanEnded(
          target, scanOutcome::cutShort, "quillmere:apply " + progress.endedHow,
          {resultLine::level::error, "quillmere:apply " + progress.endedHow + " before its answer, to scan again: ",
           target});
    }
    if (progress.notInstalled) giveUp();
  }
  send();
}

// The app is not installed: one error line, and plain scans from now on,
// for what waits for the worker too (its renames then scan as a delete
// and an add, as without the app).
void companionLane::giveUp() {
  // occ says the same of an app disabled and one removed: its app list
  // tells which, once per change of state.
  const companionAppState state = parts.readAppState(occPrefix);
  if (!wasMissing || state != appState) {
    const std::string hint =
        state == companionAppState::disabled ? "enable it with occ app:enable quillmere" : "install it (see the README)";
    printErr("The companion app is " + std::string(describeCompanionAppState(state)) + " in Nextcloud (" +
                 COMPANION_NOT_INSTALLED + "), running plain scans until it is back: " + hint +
                 ", or set NEXTCLOUD_COMPANION_APP=no",
             "");
  }
  appState = state;
  wasMissing = true;
  downSince = parts.now();
  worker.reset();
  auto waiting = std::move(queue);
  queue.clear();
  for (auto& scan : waiting) events.scanWithoutCompanion(scan.target, scan.scope);
}

// The app's answer, settled with a result line in the words of a plain
// scan's.
void companionLane::settleAnswer(const std::string& target, const companionAnswer& answer) {
  if (answer.outcome == "failed" && answer.reason.compare(0, COMPANION_HELD_BACK.size(), COMPANION_HELD_BACK) == 0) {
    // Not a failure: the line of a move seen on disk is likely on its way,
    // and the retry, with it folded in, keeps the moved entry's id.
    heldBack.insert(target);
    events.companionScanEnded(target, scanOutcome::cutShort, answer.reason,
                              {resultLine::level::out,
                               "Scan held back (" + answer.reason + "), retry in " +
                                   std::to_string(events.retryDelay(target).count()) + " s: ",
                               target});
    return;
  }
  heldBack.erase(target);
  const auto renames = " (renames applied " + std::to_string(answer.applied) + ", left to the scan " +
                       std::to_string(answer.fellBack) + ")";
  if (answer.outcome == "succeeded") {
    events.companionScanEnded(
        target, scanOutcome::succeeded, "",
        {resultLine::level::out,
         "Scan done by quillmere:apply" + (answer.applied + answer.fellBack ? renames : "") + ": ", target});
    return;
  }
  const std::string reason = answer.reason.empty() ? answer.outcome : answer.reason;
  if (answer.outcome == "unscannable") {
    events.companionScanEnded(target, scanOutcome::unscannable, reason,
                              {resultLine::level::error, "Scan failed (" + answer.reason + "), not retried: ", target});
    return;
  }
  const bool cutShort = answer.outcome == "cutShort" || inFlightTimedOut;
  events.companionScanEnded(target, cutShort ? scanOutcome::cutShort : scanOutcome::failed, reason,
                            events.failureLine(target, cutShort, answer.reason));
}

void companionLane::replaceIfDue() {
  if (!replaceDue || inFlight || !queue.empty()) return;
  replaceDue = false;
  if (worker) worker->stop(static_cast<int>(std::chrono::milliseconds(STOP_GRACE).count()));
  worker.reset();
  downSince.reset();
  if (settings.companionApp) startWorker();
}

bool companionLane::stopForTimeout(const scanSchedule::stopRequest& request) {
  if (!worker) return false;
  if (inFlight && inFlight->target == request.target) {
    if (!request.kill) {
      printErr("Scan " + timedOutText(settings.timeout) + ", stopping it: ", request.target);
      inFlightTimedOut = true;
    }
    worker->signal(request.kill ? SIGKILL : SIGTERM);
    return true;
  }
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->target != request.target) continue;
    queue.erase(it);
    const std::string why = timedOutText(settings.timeout) + " waiting for quillmere:apply";
    events.companionScanEnded(request.target, scanOutcome::cutShort, why,
                              {resultLine::level::error, "Scan " + why + ", to scan again: ", request.target});
    return true;
  }
  return false;
}

std::vector<std::string> companionLane::giveBackAll() {
  if (inFlight) queue.push_front(std::move(*inFlight));
  inFlight.reset();
  std::vector<std::string> targets;
  for (const auto& scan : queue) targets.push_back(scan.target);
  queue.clear();
  return targets;
}

void companionLane::beginStop() {
  if (worker) worker->beginStop();
}

bool companionLane::processesLeft() {
  if (!worker) return false;
  worker->reapEnded();
  return worker->hasProcesses();
}

void companionLane::endStop() {
  if (worker) worker->stop(0);
}
