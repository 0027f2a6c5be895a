#include "scandispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "childprocess.h"
#include "gapreconcile.h"
#include "companionprotocol.h"
#include "companionappstate.h"
#include "companionworker.h"
#include "configreload.h"
#include "containersignal.h"
#include "reloadsignal.h"
#include "rescansocket.h"
#include "journalposition.h"
#include "journalpositionfile.h"
#include "occcommand.h"
#include "output.h"
#include "scancommand.h"
#include "scanrunner.h"
#include "scanledger.h"
#include "scanoutcome.h"

namespace {

using clock = scanSchedule::clock;

// How long the journal follower and the companion app's worker get to end
// after SIGTERM when the service stops; the scans get settings.stopGrace.
constexpr std::chrono::seconds STOP_GRACE{3};
// How soon a disabled or removed companion app is noticed (the worker is
// replaced when older), and how soon one enabled again is.
constexpr std::chrono::seconds COMPANION_RECHECK{60};
// How long occ's app list may take when the app is found missing.
constexpr std::chrono::seconds APP_STATE_BOUND{30};
// Where the kernel gives no pidfds, an ended worker is looked for this
// often; the stop's own poll looks again as often.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};

// A target taken for the companion app's worker, waiting for its turn or in
// flight: the worker takes one request at a time.
struct companionScan {
  std::string target;
  std::uint64_t id;
  std::string line;
  // For a plain scan instead, if the app turns out to be missing.
  scanScope scope;
};

// A scan the runner runs, as the loop sees it.
struct scanInHand {
  // What it covers, for its result line: "alice /alice/files/Docs (shallow)".
  std::string what;
  // What it covers, to widen if occ does not find its path.
  scanScope scope;
  clock::time_point started;
  // Its output, both pipes, read for the verdict.
  scanOutputReader reader;
  bool timedOut = false;
};

// The result line's name for what a scan covers.
std::string describeScan(const std::string& target, const scanScope& scope) {
  if (scope.isWholeTarget() || scope.isEmpty()) return target;
  std::string text = target;
  const auto scans = scope.scans();
  for (std::size_t i = 0; i < scans.size(); ++i)
    text += (i == 0 ? " " : ", ") + scans[i].nextcloudPath() + (scans[i].isShallow() ? " (shallow)" : "");
  return text;
}

// The scope to scan in place of one whose path occ did not find: the missing
// path's nearest folder, shallow (a scan of it drops the gone entry's rows),
// or the whole target when that path is the target's files folder or lies
// outside it (scanScope::afterPathNotFound). Nothing when it cannot change.
std::optional<scanScope> scopeAbove(const std::string&, const scanScope& current, std::string_view missing) {
  return current.afterPathNotFound(missing);
}

// A result line: `prefix` and `subject`, at a level.
enum class level { out, warning, error };
struct resultLine {
  level at;
  std::string prefix;
  std::string subject;
};

std::string seconds(clock::duration elapsed) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(elapsed).count());
  return text;
}

class scanDispatcher : private journalMarkSink, private scanRunnerEvents {
 public:
  scanDispatcher(const dispatcherLinks& links, const scanSettings& settings, const positionKeeping& keeping)
      : links(links),
        // Not owned: the file main read. A reload puts its own in place.
        config(std::shared_ptr<const configfilemanager>(), &links.config),
        settings(settings),
        ledger(settings),
        reconcile(settings.reconcileEverything),
        runner(links.runner ? links.runner : ownRunner.get()),
        watcher(links.follower, links.registry, *this, links.intake, links.watching) {
    if (settings.companionApp) startCompanion();
    // Owed at the last stop: queued before anything the follower reads.
    ledger.restore(keeping.onFile.pending);
    if (!keeping.stateFile.empty()) {
      position = std::make_unique<journalPositionWriter>(keeping.stateFile, keeping.onFile,
                                                         [this] { return stateToSave(); });
      // The start-up plan has written the file already; the first due write
      // checks that it is still there and holds what the ledger owes.
      position->positionMayHaveMoved();
    }
    if (!links.gapAtStart.empty()) gapFound(links.gapAtStart);
  }

  dispatchOutcome run() {
    watcher.start();
    for (;;) {
      if (watcher.ended() && !draining) {
        draining = true;
        ledger.drain();
      }
      for (const auto& request : ledger.advance()) stopScan(request);
      for (const auto& scan : ledger.stillRunning())
        printWarning("Scan still running after " + std::to_string(scan.elapsed.count()) + " s: ", scan.target);
      startDueScans();
      if (links.observer)
        links.observer->loopTurned([this] {
          return dispatcherCounts{ledger.runningCount(), ledger.queuedCount(), ledger.retryWaitingCount()};
        });
      if (draining && ledger.isDone()) {
        if (position) position->flush();
        return dispatchOutcome::journalLost;
      }
      if (position) position->writeIfDue();
      if (waitForEvents()) {
        return stopEverything() ? dispatchOutcome::stopped : dispatchOutcome::stoppedWithoutSaving;
      }
      runner->reapEnded(*this, false);
      pumpCompanion();
      if (reloadDue) reload();
      replaceCompanionIfDue();
    }
  }

  // What the watcher finds, as it reads.
  bool awaitsScan(const std::string& target) const override { return ledger.awaitsScan(target); }

  void markTarget(const std::string& target, const scanRequest& request) override {
    ledger.mark(target, request);
    // A target first seen while a gap waits is owed the gap's whole scan too.
    if (ledger.owesGapScans()) ledger.oweGapScans(std::span(&target, 1));
  }

  void gapFound(const journalGap& gap) override {
    reconcile.gapFound(gap);
    startReconcileIfDue();
    // A gap that waits for the running reconcile owes every known target its
    // whole scan, so that a stop now still reconciles at the next start.
    if (reconcile.waiting()) ledger.oweGapScans(knownTargets());
  }

 private:
  // A gap waits and no reconcile runs: every known target gets a whole
  // scan, folded with what it is owed already.
  void startReconcileIfDue() {
    if (!reconcile.due()) return;
    ledger.gapScansStarted();
    for (auto& target : reconcile.start(knownTargets())) ledger.mark(target.name, target.request);
  }

  // The targets a reconcile covers: every one registered (configured or
  // seen since start) and every one the ledger owes a scan, those restored
  // from the state file included. Registry first, in its order.
  std::vector<std::string> knownTargets() {
    std::vector<std::string> known = links.registry.knownTargets();
    std::unordered_set<std::string> seen(known.begin(), known.end());
    for (const auto& owed : ledger.owed())
      if (seen.insert(owed.target).second) known.push_back(owed.target);
    return known;
  }

  void startDueScans() {
    retryCompanionIfDue();
    while (auto scan = ledger.startNext()) {
      // A busy worker holds up no other target: a plain scan covers it.
      if (companion && !companionReplaceDue && !companion->busy() && handToCompanion(*scan)) continue;
      startCommand(scan->name, scan->request.scope);
    }
    sendToCompanion();
  }

  // Runs one occ scan of `target` for `scope`, or settles it when none can run.
  void startCommand(const std::string& target, const scanScope& scope) {
    std::string command;
    try {
      command = scanCommand(target, scope, *config);
    } catch (const std::exception& error) {
      settle(target, scanOutcome::unscannable, "command could not be built",
             {level::error, "Scan command could not be built: ", error.what()});
      return;
    }
    // Printed here, not in the child: a child must not be able to die of
    // SIGPIPE while writing it.
    printOut("Run command: ", command);
    scanScope ran = scope;
    // Its standard output and error on pipes of their own: what occ says
    // on either decides, and its standard error is printed as a warning.
    int error = runner->start(target, command, *config, ran.scans().size() > 1);
    if (error == E2BIG && !scope.isWholeTarget()) {
      // A folder path longer than the kernel takes for one argument: the
      // whole target's command covers it too.
      printWarning("Scan command too long, scanning the whole target instead: ", target);
      command = scanCommand(target, scanScope::wholeTarget(), *config);
      printOut("Run command: ", command);
      ran = scanScope::wholeTarget();
      error = runner->start(target, command, *config, ran.scans().size() > 1);
    }
    if (error == 0) {
      inHand.insert_or_assign(target, scanInHand{describeScan(target, ran), ran, clock::now(), {}, false});
    } else if (error == E2BIG) {
      // Even the whole target's command is too long: no retry can help.
      settle(target, scanOutcome::unscannable, std::strerror(E2BIG),
             {level::error, "Scan failed: " + std::string(std::strerror(E2BIG)) + ": ", target});
    } else {
      settle(target, scanOutcome::failed, std::string("fork failed: ") + std::strerror(error),
             {level::error, "Fork failed for: ", target + ": " + std::strerror(error)});
    }
  }

  // Queues a taken target for the companion app's worker. False when its
  // request can't be written as JSON (a name that is not UTF-8, a group
  // folder key that is no number): a plain scan covers it then.
  bool handToCompanion(markedTarget& scan) {
    const std::uint64_t id = nextRequestId++;
    // A request held back once runs as it is the next time: a guess must
    // never keep a change out for long.
    const bool mayWait = heldBack.count(scan.name) == 0;
    auto line = companionRequestLine(id, scan.name, scan.request.renames, scan.request.scope,
                                     scan.request.renamesOnly && !scan.request.renames.empty(), mayWait);
    if (!line) return false;
    companionQueue.push_back({scan.name, id, std::move(*line), scan.request.scope});
    return true;
  }

  // Gives the worker its next request, if it is free; while it is busy, the
  // requests waiting for it run as plain scans.
  void sendToCompanion() {
    while (companion && companion->busy() && !companionQueue.empty()) {
      companionScan next = std::move(companionQueue.front());
      companionQueue.pop_front();
      startCommand(next.target, next.scope);
    }
    while (companion && companion->idle() && !companionInFlight && !companionQueue.empty()) {
      companionScan next = std::move(companionQueue.front());
      companionQueue.pop_front();
      printOut("Send to quillmere:apply: ", std::string_view(next.line).substr(0, next.line.size() - 1));
      if (!companion->send(next.id, next.line)) {
        const std::string why = std::strerror(errno);
        settle(next.target, scanOutcome::failed, "quillmere:apply could not be started: " + why,
               {level::error, "quillmere:apply could not be started: ", next.target + ": " + why});
        continue;
      }
      companionTimedOut = false;
      companionInFlight = std::move(next);
    }
  }

  // Takes in what the worker said, and what its end means.
  void pumpCompanion() {
    if (!companion) return;
    auto progress = companion->pump();
    if (progress.unanswered && companionInFlight) {
      const companionScan lost = std::move(*companionInFlight);
      companionInFlight.reset();
      printErr("quillmere:apply " + progress.unansweredWhy + ", scanning without it: ", lost.target);
      startCommand(lost.target, lost.scope);
    }
    if (progress.answer && companionInFlight) {
      const std::string target = std::move(companionInFlight->target);
      companionInFlight.reset();
      if (companionWasMissing) {
        // The first answer since it was found missing: it is back.
        printOut("The companion app is enabled in Nextcloud again: renames keep their file ids");
        companionWasMissing = false;
      }
      companionState = companionAppState::enabled;
      settleCompanionAnswer(target, *progress.answer);
    }
    if (progress.ended) {
      if (companionInFlight && progress.notInstalled) {
        // Scanned at once without the app, below.
        companionQueue.push_front(std::move(*companionInFlight));
        companionInFlight.reset();
      } else if (companionInFlight) {
        const std::string target = std::move(companionInFlight->target);
        companionInFlight.reset();
        settle(target, scanOutcome::cutShort, "quillmere:apply " + progress.endedHow,
               {level::error, "quillmere:apply " + progress.endedHow + " before its answer, to scan again: ", target});
      }
      if (progress.notInstalled) giveUpCompanion();
    }
    sendToCompanion();
  }

  // The app is not installed: one error line, and plain scans from now on,
  // for what waits for the worker too (its renames then scan as a delete
  // and an add, as without the app).
  void giveUpCompanion() {
    // occ says the same of an app disabled and one removed: its app list
    // tells which, once per change of state.
    const companionAppState state = readCompanionAppState(occCommandPrefix(*config), APP_STATE_BOUND);
    if (!companionWasMissing || state != companionState) {
      const std::string hint = state == companionAppState::disabled
                                   ? "enable it with occ app:enable quillmere"
                                   : "install it (see the README)";
      printErr("The companion app is " + std::string(describeCompanionAppState(state)) + " in Nextcloud (" +
                   COMPANION_NOT_INSTALLED + "), running plain scans until it is back: " + hint +
                   ", or set NEXTCLOUD_COMPANION_APP=no",
               "");
    }
    companionState = state;
    companionWasMissing = true;
    companionDownSince = clock::now();
    companion.reset();
    auto waiting = std::move(companionQueue);
    companionQueue.clear();
    for (auto& scan : waiting) startCommand(scan.target, scan.scope);
  }

  // The app's answer, settled with a result line in the words of a plain
  // scan's.
  void settleCompanionAnswer(const std::string& target, const companionAnswer& answer) {
    if (answer.outcome == "failed" && answer.reason.compare(0, COMPANION_HELD_BACK.size(), COMPANION_HELD_BACK) == 0) {
      // Not a failure: the line of a move seen on disk is likely on its way,
      // and the retry, with it folded in, keeps the moved entry's id.
      heldBack.insert(target);
      settle(target, scanOutcome::cutShort, answer.reason,
             {level::out,
              "Scan held back (" + answer.reason + "), retry in " +
                  std::to_string(ledger.nextRetryDelay(target).count()) + " s: ",
              target});
      return;
    }
    heldBack.erase(target);
    const auto renames = " (renames applied " + std::to_string(answer.applied) + ", left to the scan " +
                         std::to_string(answer.fellBack) + ")";
    if (answer.outcome == "succeeded") {
      settle(target, scanOutcome::succeeded, "",
             {level::out, "Scan done by quillmere:apply" + (answer.applied + answer.fellBack ? renames : "") + ": ",
              target});
      return;
    }
    const std::string reason = answer.reason.empty() ? answer.outcome : answer.reason;
    if (answer.outcome == "unscannable") {
      settle(target, scanOutcome::unscannable, reason,
             {level::error, "Scan failed (" + answer.reason + "), not retried: ", target});
      return;
    }
    const bool cutShort = answer.outcome == "cutShort" || companionTimedOut;
    settle(target, cutShort ? scanOutcome::cutShort : scanOutcome::failed, reason,
           failureLine(target, cutShort, answer.reason));
  }

  // "Scan failed (REASON), retry in N s: TARGET", or "Scan cut short (…)";
  // without the retry once the journal has ended. Built before the ledger
  // counts the failure.
  resultLine failureLine(const std::string& target, bool cutShort, const std::string& reason) const {
    std::string retry = draining ? "" : ", retry in " + std::to_string(ledger.nextRetryDelay(target).count()) + " s";
    return {level::error, std::string(cutShort ? "Scan cut short (" : "Scan failed (") + reason + ")" + retry + ": ",
            target};
  }

  void stopScan(const scanSchedule::stopRequest& request) {
    if (companion && stopCompanionScan(request)) return;
    auto it = inHand.find(request.target);
    if (it == inHand.end()) return;
    if (!request.kill) {
      printErr("Scan timed out after " + std::to_string(settings.timeout.count()) + " s, stopping it: ",
               request.target);
      it->second.timedOut = true;
    }
    runner->stopForTimeout(request.target, request.kill);
  }

  // A timeout of a target taken for the worker: the worker is stopped when
  // the request is in flight, like a scan; a request still waiting for its
  // turn is cut short without one. False for targets not the worker's.
  bool stopCompanionScan(const scanSchedule::stopRequest& request) {
    if (companionInFlight && companionInFlight->target == request.target) {
      if (!request.kill) {
        printErr("Scan timed out after " + std::to_string(settings.timeout.count()) + " s, stopping it: ",
                 request.target);
        companionTimedOut = true;
      }
      companion->signal(request.kill ? SIGKILL : SIGTERM);
      return true;
    }
    for (auto it = companionQueue.begin(); it != companionQueue.end(); ++it) {
      if (it->target != request.target) continue;
      companionQueue.erase(it);
      settle(request.target, scanOutcome::cutShort,
             "timed out after " + std::to_string(settings.timeout.count()) + " s waiting for quillmere:apply",
             {level::error,
              "Scan timed out after " + std::to_string(settings.timeout.count()) +
                  " s waiting for quillmere:apply, to scan again: ",
              request.target});
      return true;
    }
    return false;
  }

  // Sleeps until the follower prints, a scan ends or prints, the worker
  // answers, a stalled reader of our output drains, or the next deadline,
  // and reads what is there. True when the service was told to stop.
  bool waitForEvents() {
    std::vector<pollfd> fds;
    fds.push_back({watcher.fd(), POLLIN, 0});
    fds.push_back({links.stopSignalFd, POLLIN, 0});
    runner->addPollFds(fds, false);
    bool withoutPidfd = false;
    // The worker's answers, its appetite for the rest of a request, its end.
    if (companion && companion->running()) {
      fds.push_back({companion->outputFd(), POLLIN, 0});
      fds.push_back({companion->wantsToWrite() ? companion->inputFd() : -1, POLLOUT, 0});
      fds.push_back({companion->pidfd(), POLLIN, 0});
      if (companion->pidfd() < 0) withoutPidfd = true;
    }
    const std::size_t reloadAt = fds.size();
    fds.push_back({links.reloadSignalFd, POLLIN, 0});
    rescans.addPollFds(fds);
    writeWaitingOutput();
    addWaitingOutput(fds);

    int timeout = -1;
    auto deadline = ledger.nextDeadline();
    if (position) {
      auto write = position->nextWriteDue();
      if (write && (!deadline || *write < *deadline)) deadline = write;
    }
    if (links.observer) {
      auto report = links.observer->wakeBy();
      if (report && (!deadline || *report < *deadline)) deadline = report;
    }
    if (auto giveUp = rescans.nextDeadline(); giveUp && (!deadline || *giveUp < *deadline)) deadline = giveUp;
    if (auto scans = runner->nextDeadline(); scans && (!deadline || *scans < *deadline)) deadline = scans;
    if (companion) {
      auto worker = companion->nextDeadline();
      if (worker && (!deadline || *worker < *deadline)) deadline = worker;
    }
    if (deadline) {
      // A deadline may be "at once" (time_point::min()): no subtraction that
      // could overflow.
      const auto now = clock::now();
      timeout = 0;
      if (*deadline > now) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 3600 * 1000));
      }
    }
    if (withoutPidfd && (timeout < 0 || timeout > REAP_INTERVAL.count()))
      timeout = static_cast<int>(REAP_INTERVAL.count());

    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; do not spin if it does.
      printErr("poll failed: ", std::strerror(errno));
      poll(nullptr, 0, static_cast<int>(REAP_INTERVAL.count()));
    }
    if (outputWaiting()) writeWaitingOutput();
    // The follower's lines first: what they mark is in the ledger before
    // any scan that ended now is settled.
    if (fds[0].revents != 0) {
      watcher.read();
      // Entries that name no target move the position too.
      if (position) position->positionMayHaveMoved();
    }
    runner->afterPoll(fds, *this);
    reloadDue = links.reloadSignalFd >= 0 && (fds[reloadAt].revents & POLLIN) && reloadRequested(links.reloadSignalFd);
    // `quillmere rescan`: owed like any change, in the ledger and the state file.
    for (auto& rescan : rescans.takeRequests(fds)) {
      ledger.mark(rescan.target, rescan.request);
      if (position) position->positionMayHaveMoved();
    }
    return links.stopSignalFd >= 0 && (fds[1].revents & POLLIN);
  }

  // SIGHUP: the configuration file again. What it changes applies from now
  // on: new scans get the new occ command, cap and timeout; the ledger and
  // the running scans stay. A file with errors changes nothing.
  void reload() {
    reloadDue = false;
    configReload reload = reloadConfig(links.configPath, liveConfig{config, settings, links.watching.quiet}, links.config);
    for (const auto& warning : reload.warnings) printWarning(warning);
    for (const auto& error : reload.errors) printErr(error);
    if (!reload.next) {
      printErr(reload.summary);
      return;
    }
    const scanSettings& next = reload.next->scans;
    if (next.companionApp != settings.companionApp || next.companionTimeout != settings.companionTimeout ||
        next.stopGrace != settings.stopGrace || occCommandPrefix(*reload.next->config) != occCommandPrefix(*config))
      companionReplaceDue = companion.has_value() || next.companionApp;
    config = reload.next->config;
    settings = next;
    ledger.reconfigure(settings);
    links.watching.quiet = reload.next->quiet;
    links.watching.keepRenames = settings.companionApp;
    printOut(reload.summary);
  }

  // Once the worker has nothing in hand, it makes way for one that runs
  // with the reloaded configuration, or for none when the app is off.
  void replaceCompanionIfDue() {
    if (!companionReplaceDue || companionInFlight || !companionQueue.empty()) return;
    companionReplaceDue = false;
    if (companion) companion->stop(static_cast<int>(std::chrono::milliseconds(STOP_GRACE).count()));
    companion.reset();
    companionDownSince.reset();
    if (settings.companionApp) startCompanion();
  }

  void startCompanion() {
    companionWorker::limits limits;
    limits.requestDeadline = settings.companionTimeout;
    limits.stopGrace = settings.stopGrace;
    limits.maxAge = COMPANION_RECHECK;
    companion.emplace(companionCommand(occCommandPrefix(*config)), limits);
  }

  // A minute after the app was found missing, the next request tries it
  // again: an app enabled meanwhile is back from then on.
  void retryCompanionIfDue() {
    if (companion || !settings.companionApp || !companionDownSince ||
        clock::now() - *companionDownSince < COMPANION_RECHECK)
      return;
    companionDownSince.reset();
    startCompanion();
  }

  // A line of a scan's output, printed with the target in front, its
  // standard error's at warning.
  void scanPrinted(const std::string& target, std::string_view line, bool isStderr) override {
    if (isStderr)
      printWarning(target + ": ", line);
    else
      printOut(target + ": ", line);
    auto it = inHand.find(target);
    if (it != inHand.end()) it->second.reader.line(line);
  }

  void scanExited(const std::string& target, int status, int waitError) override {
    auto it = inHand.find(target);
    if (it == inHand.end()) return;
    scanInHand scan = std::move(it->second);
    inHand.erase(it);
    finishScan(target, scan, status, waitError);
  }

  // What the scan's output and status say, in one result line, and the
  // ledger's outcome.
  void finishScan(const std::string& target, scanInHand& scan, int status, int waitError) {
    scanReport report = scan.reader.finish(status);
    if (status == childProcess::UNKNOWN_STATUS)
      report.reason += " (waitpid: " + std::string(std::strerror(waitError)) + ")";
    const std::string elapsed = seconds(clock::now() - scan.started);

    if (scan.timedOut) {
      // Stopped by the timeout, whatever it then printed or returned.
      report.verdict = scanVerdict::cutShort;
      report.reason = "timed out after " + std::to_string(settings.timeout.count()) + " s";
    }
    switch (report.verdict) {
      case scanVerdict::succeeded:
        if (report.errors > 0) {
          std::string lines;
          for (const auto& note : report.notes) lines += (lines.empty() ? "" : " | ") + note;
          settle(target, scanOutcome::succeeded, "", {level::out, "Scan done in " + elapsed + " s: ", scan.what});
          printWarning("Scan done with " + std::to_string(report.errors) + " errors in occ's summary: ",
                       scan.what + (lines.empty() ? "" : ": " + lines));
          return;
        }
        settle(target, scanOutcome::succeeded, "", {level::out, "Scan done in " + elapsed + " s: ", scan.what});
        return;
      case scanVerdict::pathNotFound:
        if (auto wider = scopeAbove(target, scan.scope, report.missingPath)) {
          // Not done: the wider scope takes the running one's place, queued
          // at once; nothing the scan was to cover is ever settled without a
          // scan that covers it.
          settle(target, scanOutcome::widened, "Path not found",
                 {level::warning,
                  "Scan failed (Path not found: " + report.missingPath + "), scanning " +
                      describeScan(target, *wider) + " instead: ",
                  target},
                 *wider);
          return;
        }
        report.verdict = scanVerdict::failed;
        break;
      case scanVerdict::unscannable:
        settle(target, scanOutcome::unscannable, report.reason,
               {level::error,
                "Scan failed (" + report.reason + "), not retried: Nextcloud has no such " +
                    (isGroupFolderTarget(target) ? "group folder" : "user") + ", fix the name: ",
                target});
        return;
      case scanVerdict::failed:
      case scanVerdict::cutShort:
        break;
    }
    const bool cutShort = report.verdict == scanVerdict::cutShort;
    settle(target, cutShort ? scanOutcome::cutShort : scanOutcome::failed, report.reason,
           failureLine(target, cutShort, report.reason));
  }

  // Ends the follower and every running scan: SIGTERM to each process group,
  // a short grace, then SIGKILL, and every child reaped, so that a service
  // run by hand leaves no orphans. False when the state file could not keep
  // what is still owed.
  bool stopEverything() {
    // A scan that has ended by now settles or fails as usual, even if the
    // stop came in the same wake-up: a success just before the stop must not
    // be scanned again at the next start.
    runner->reapEnded(*this, true);
    pumpCompanion();
    // Every scan still running now is cut short, whatever it exits with
    // after the SIGTERM (occ traps it, prints "Interrupted by user" and
    // returns 0 after a partial scan): it stays owed, for the next start.
    if (companionInFlight) companionQueue.push_front(std::move(*companionInFlight));
    companionInFlight.reset();
    std::vector<std::string> cut = runner->runningTargets();
    for (const auto& scan : companionQueue) cut.push_back(scan.target);
    companionQueue.clear();
    for (const auto& target : cut)
      settle(target, scanOutcome::cutShort, "cut short by the stop",
             {level::out, "Scan cut short by the stop, to run again at the next start: ", target});
    if (position) position->flush();
    links.follower.stop(SIGTERM);
    runner->signalAll(SIGTERM);
    // The worker gets the scans' grace too: a SIGKILLed occ leaves its
    // scanner lock behind.
    if (companion) companion->beginStop();
    // Nothing is reaped before the SIGKILL: a shell that ended at SIGTERM
    // may leave a docker client or occ behind in its group, and the unreaped
    // shell keeps that group's id from being reused. Each scan has the grace
    // to end, its output included (see reapEndedScans), before SIGKILL.
    const auto start = clock::now();
    const auto followerGiveUp = start + STOP_GRACE;
    const auto scansGiveUp = start + settings.stopGrace;
    for (;;) {
      // The follower's last lines are read, and marked, until its end.
      std::vector<pollfd> fds{{watcher.fd(), POLLIN, 0}};
      bool scansLeft = runner->addPollFds(fds, true);
      if (companion) {
        companion->reapEnded();
        scansLeft |= companion->hasProcesses();
      }
      const auto now = clock::now();
      if (!scansLeft && (watcher.ended() || now >= followerGiveUp)) break;
      if (now >= scansGiveUp) break;
      writeWaitingOutput();
      addWaitingOutput(fds);
      poll(fds.data(), fds.size(), static_cast<int>(REAP_INTERVAL.count()));
      if (outputWaiting()) writeWaitingOutput();
      if (fds[0].revents != 0) watcher.read();
      runner->afterPoll(fds, *this);
    }
    runner->killAll();
    inHand.clear();
    if (companion) companion->stop(0);
    // Lines read since the first flush are marked in the ledger, which
    // keeps them for the next start.
    watcher.kill();
    std::vector<std::string> unsaved;
    const bool saved = !position || position->flush(&unsaved) || unsaved.empty();
    if (!saved) {
      std::string names;
      for (const auto& target : unsaved) names += (names.empty() ? "" : ", ") + target;
      printErr("Stopped without saving the targets still owed a scan in the state file; scan them by hand: ", names);
    }
    return saved;
  }

  // Every end of a scan, or of an attempt at one, comes through here, and
  // nothing else records one: its result line, the ledger's update (with
  // `widened`, `instead` is the wider scope to scan), the observer's call
  // (`reason` is its failure, ignored for a success), and the release of the
  // target.
  void settle(const std::string& target, scanOutcome outcome, const std::string& reason, const resultLine& line,
              const scanScope& instead = {}) {
    switch (line.at) {
      case level::out:
        printOut(line.prefix, line.subject);
        break;
      case level::warning:
        printWarning(line.prefix, line.subject);
        break;
      case level::error:
        printErr(line.prefix, line.subject);
        break;
    }
    ledger.settle(target, outcome, instead);
    if (links.observer) links.observer->scanEnded(target, outcome == scanOutcome::succeeded ? "" : reason);
    // Its scan since the reconcile began is over, even one that failed and
    // waits for its retry; the last one's end may let the next reconcile start.
    reconcile.scanEnded(target, outcome);
    startReconcileIfDue();
    if (position) position->positionMayHaveMoved();
  }

  // The last entry read and everything owed: the ledger's alone.
  journalState stateToSave() {
    return ledger.savedState(links.intake ? links.intake->lastCursor() : std::string());
  }

  const dispatcherLinks& links;
  // Both as the last reload left them.
  std::shared_ptr<const configfilemanager> config;
  scanSettings settings;
  scanLedger ledger;
  // A SIGHUP came at the last poll.
  bool reloadDue = false;
  rescanListener rescans;
  // The worker runs with a command or limits that a reload changed, or runs
  // while the app is off now: replaced once it has nothing in hand.
  bool companionReplaceDue = false;
  // What the app was found to be: unknown until its first answer or its
  // first absence.
  companionAppState companionState = companionAppState::unknown;
  // Found missing since its last answer.
  bool companionWasMissing = false;
  // When the app was last found missing; the next request a minute later
  // tries it again.
  std::optional<clock::time_point> companionDownSince;
  gapReconcile reconcile;
  // The scans' processes: the links' runner, or one of the loop's own.
  std::unique_ptr<scanRunner> ownRunner = makeProcessScanRunner();
  scanRunner* runner;
  std::map<std::string, scanInHand> inHand;
  // With NEXTCLOUD_COMPANION_APP=yes, until the app proves missing.
  std::optional<companionWorker> companion;
  std::deque<companionScan> companionQueue;
  std::optional<companionScan> companionInFlight;
  std::uint64_t nextRequestId = 1;
  // Targets whose last request the app held back (mayWait): the next one
  // runs as it is.
  std::unordered_set<std::string> heldBack;
  // The request in flight was stopped by its timeout.
  bool companionTimedOut = false;
  // The journal has ended: a failure is no longer retried.
  bool draining = false;
  // Only with a state file.
  std::unique_ptr<journalPositionWriter> position;
  // Declared last: its marks go to the members above.
  journalWatcher watcher;
};

}  // namespace

dispatchOutcome dispatchScans(const dispatcherLinks& links, const scanSettings& settings,
                              const positionKeeping& keeping) {
  // What one turn of the loop prints goes out in one write per descriptor.
  batchOutputLines(true);
  const dispatchOutcome outcome = scanDispatcher(links, settings, keeping).run();
  batchOutputLines(false);
  return outcome;
}
