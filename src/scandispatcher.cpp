#include "scandispatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "journalposition.h"
#include "journalpositionfile.h"
#include "output.h"
#include "scanrequest.h"
#include "scanledger.h"

namespace {

using clock = scanSchedule::clock;

// How long running scans get to end after SIGTERM when the service stops.
constexpr std::chrono::seconds STOP_GRACE{3};
// Where the kernel gives no pidfds, ended scans are looked for this often.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};

struct runningScan {
  childProcess process;
  bool timedOut = false;
  // Its pidfd was readable at the last poll (or it has none).
  bool mayHaveEnded = false;
};

class scanDispatcher {
 public:
  scanDispatcher(const dispatcherLinks& links, const scanSettings& settings, const positionKeeping& keeping)
      : links(links), settings(settings), ledger(settings), reconcile(settings.reconcileEverything) {
    // Owed at the last stop: queued before anything the follower reads.
    ledger.restore(keeping.onFile.pending);
    if (!keeping.stateFile.empty()) {
      position = std::make_unique<journalPositionWriter>(keeping.stateFile, keeping.onFile,
                                                         [this] { return stateToSave(); });
      // The start-up plan has written the file already; the first due write
      // checks that it is still there and holds what the ledger owes.
      position->positionMayHaveMoved();
    }
  }

  dispatchOutcome run() {
    bool draining = false;
    for (;;) {
      if (collectMarks() && !draining) {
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
        stopEverything();
        return dispatchOutcome::stopped;
      }
      reapEndedScans();
    }
  }

 private:
  // Moves the registry's marks into the ledger; true once the journal has
  // ended. Collection and reset are one registry call under mtx, and the
  // watcher marks only under mtx, so no mark falls between them.
  bool collectMarks() {
    std::vector<markedTarget> marked;
    bool ended;
    journalGap gap;
    {
      std::lock_guard lock(links.mtx);
      marked = links.registry.takeMarkedTargets();
      ended = links.journalEnded;
      if (links.gaps) gap = std::exchange(*links.gaps, {});
    }
    for (auto& target : marked) ledger.mark(target.name, target.request);
    if (!gap.empty()) reconcile.gapFound(gap);
    startReconcileIfDue();
    // Entries that name no target move the position without a wake-up of
    // their own; this catches up with them.
    if (position) position->positionMayHaveMoved();
    return ended;
  }

  // A gap waits and no reconcile runs: every known target gets a whole
  // scan, folded with what it is owed already.
  void startReconcileIfDue() {
    if (!reconcile.due()) return;
    for (auto& target : reconcile.start(knownTargets())) ledger.mark(target.name, target.request);
  }

  // The targets a reconcile covers: every one registered (configured or
  // seen since start) and every one the ledger owes a scan, those restored
  // from the state file included. Registry first, in its order.
  std::vector<std::string> knownTargets() {
    std::vector<std::string> known;
    {
      std::lock_guard lock(links.mtx);
      known = links.registry.knownTargets();
    }
    std::unordered_set<std::string> seen(known.begin(), known.end());
    for (const auto& owed : ledger.owed())
      if (seen.insert(owed.target).second) known.push_back(owed.target);
    return known;
  }

  void startDueScans() {
    while (auto scan = ledger.startNext()) {
      const std::string& target = scan->name;
      std::string command;
      try {
        command = userManager::getScanCommand(target, scan->request.scope, links.config);
      } catch (const std::exception& error) {
        printErr("Scan command could not be built: ", error.what());
        settle(target, scanOutcome::unscannable);
        continue;
      }
      // Printed here, not in the child: a child must not be able to die of
      // SIGPIPE while writing it.
      printOut("Run command: ", command);
      auto child = childProcess::start(command);
      int error = child ? 0 : errno;
      if (error == E2BIG && !scan->request.scope.isWholeTarget()) {
        // A folder path longer than the kernel takes for one argument: the
        // whole target's command covers it too.
        printWarning("Scan command too long, scanning the whole target instead: ", target);
        command = userManager::getScanCommand(target, scanScope::wholeTarget(), links.config);
        printOut("Run command: ", command);
        child = childProcess::start(command);
        error = child ? 0 : errno;
      }
      if (child) {
        running.emplace(target, runningScan{std::move(*child)});
      } else if (error == E2BIG) {
        // Even the whole target's command is too long: no retry can help.
        printErr("Scan failed: " + std::string(std::strerror(E2BIG)) + ": ", target);
        settle(target, scanOutcome::unscannable);
      } else {
        printErr("Fork failed for: ", target + ": " + std::strerror(error));
        settle(target, scanOutcome::failed);
      }
    }
  }

  void stopScan(const scanSchedule::stopRequest& request) {
    auto it = running.find(request.target);
    if (it == running.end()) return;
    if (!request.kill) {
      printErr("Scan timed out after " + std::to_string(settings.timeout.count()) + " s, stopping it: ",
               request.target);
      it->second.timedOut = true;
    }
    sendSignal(it->first, it->second, request.kill ? SIGKILL : SIGTERM);
  }

  void sendSignal(const std::string& target, runningScan& scan, int number) {
    if (!scan.process.signalGroup(number))
      printErr("Scan could not be sent signal " + std::to_string(number) + ": ",
               target + ": " + std::strerror(errno));
  }

  // Sleeps until a scan ends, a mark or the journal's end is signalled, or
  // the next deadline. True when the service was told to stop.
  bool waitForEvents() {
    std::vector<pollfd> fds;
    // While every slot is taken, marks (and the journal's end) can wait: the
    // next scan to end wakes us, and its marks are collected, in their order,
    // before its slot is given out. Waking for each of them meanwhile cost a
    // burst of lines more than the lines themselves.
    const bool slotFree = ledger.runningCount() < settings.concurrency;
    fds.push_back({slotFree ? links.wakeup.fd() : -1, POLLIN, 0});
    fds.push_back({links.stopSignalFd, POLLIN, 0});
    bool withoutPidfd = false;
    for (const auto& [target, scan] : running) {
      fds.push_back({scan.process.pidfd(), POLLIN, 0});
      withoutPidfd |= scan.process.pidfd() < 0;
    }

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
    if (fds[0].revents & POLLIN) links.wakeup.clear();
    // Only scans whose pidfd said so are reaped: a waitpid() for each running
    // scan on every wake-up cost a burst of lines dearly.
    std::size_t at = 2;
    for (auto& [target, scan] : running)
      scan.mayHaveEnded = scan.process.pidfd() < 0 || fds[at++].revents != 0;
    return links.stopSignalFd >= 0 && (fds[1].revents & POLLIN);
  }

  void reapEndedScans() {
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second.mayHaveEnded) {
        ++it;
        continue;
      }
      // A stopped scan's shell may end before the docker client it started;
      // nothing of the scan may outlive it, or its retry would run beside it.
      if (it->second.timedOut && it->second.process.hasEnded()) sendSignal(it->first, it->second, SIGKILL);
      auto status = it->second.process.reap();
      if (!status) {
        ++it;
        continue;
      }
      scanOutcome outcome = scanOutcome::failed;
      if (it->second.timedOut)
        outcome = scanOutcome::cutShort;
      else if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && *status != childProcess::UNKNOWN_STATUS)
        outcome = scanOutcome::succeeded;
      if (outcome == scanOutcome::failed) reportFailure(it->first, it->second, *status);
      if (links.observer)
        links.observer->scanEnded(it->first, outcome == scanOutcome::succeeded ? ""
                                             : it->second.timedOut             ? "timed out"
                                                                               : describeWaitStatus(*status));
      const std::string target = it->first;
      it = running.erase(it);
      settle(target, outcome);
    }
  }

  static void reportFailure(const std::string& target, const runningScan& scan, int status) {
    std::string what = describeWaitStatus(status);
    if (status == childProcess::UNKNOWN_STATUS)
      what += " (waitpid: " + std::string(std::strerror(scan.process.waitError())) + ")";
    printErr("Scan " + what + ": ", target);
  }

  // Ends the follower and every running scan: SIGTERM to each process group,
  // a short grace, then SIGKILL, and every child reaped, so that a service
  // run by hand leaves no orphans.
  void stopEverything() {
    // A scan that has ended by now settles or fails as usual, even if the
    // stop came in the same wake-up: a success just before the stop must not
    // be scanned again at the next start.
    for (auto& [target, scan] : running) scan.mayHaveEnded = true;
    reapEndedScans();
    // Every scan still running now is cut short, whatever it exits with
    // after the SIGTERM (occ traps it, prints "Interrupted by user" and
    // returns 0 after a partial scan): it stays owed, for the next start.
    ledger.stop();
    if (position) position->flush();
    links.follower.stop(SIGTERM);
    for (auto& [target, scan] : running) {
      sendSignal(target, scan, SIGTERM);
      printOut("Scan cut short by the stop, to run again at the next start: ", target);
    }
    // Nothing is reaped before the SIGKILL: a shell that ended at SIGTERM
    // may leave a docker client behind in its group, and the unreaped shell
    // keeps that group's id from being reused.
    const auto giveUp = clock::now() + STOP_GRACE;
    for (;;) {
      // The watcher signals the wake-up once it has reaped the follower.
      std::vector<pollfd> fds{{links.wakeup.fd(), POLLIN, 0}};
      for (const auto& [target, scan] : running)
        if (!scan.process.hasEnded()) fds.push_back({scan.process.pidfd(), POLLIN, 0});
      if ((fds.size() == 1 && journalHasEnded()) || clock::now() >= giveUp) break;
      poll(fds.data(), fds.size(), static_cast<int>(REAP_INTERVAL.count()));
      if (fds[0].revents & POLLIN) links.wakeup.clear();
    }
    for (auto& [target, scan] : running) {
      sendSignal(target, scan, SIGKILL);
      scan.process.waitForExit();
    }
    running.clear();
    // Marks collected since the first flush (none are handed to the ledger
    // any more) are in the registry, which the state still includes.
    if (position) position->flush();
    if (!journalHasEnded()) links.follower.stop(SIGKILL);
  }

  // Every end of a scan, or of an attempt at one, comes through here.
  void settle(const std::string& target, scanOutcome outcome) {
    ledger.settle(target, outcome);
    if (!ledger.isBusyWith(target)) {
      // Its marks wake us again; until now the end of its scans did. A mark
      // made since the last collection woke nobody, and a scan that never
      // started (see startDueScans) is followed by no collection: wake
      // ourselves, so that the mark does not wait for some other event.
      bool markedMeanwhile;
      {
        std::lock_guard lock(links.mtx);
        markedMeanwhile = links.registry.releaseTarget(target);
      }
      if (markedMeanwhile) links.wakeup.notify();
      // Its scan since the reconcile began is over; the last one's end may
      // let the next reconcile start.
      reconcile.targetIdle(target);
      startReconcileIfDue();
    }
    if (position) position->positionMayHaveMoved();
  }

  // The last entry read and everything owed: the ledger's and the marks the
  // watcher made up to that entry, read together under mtx.
  journalState stateToSave() {
    std::vector<markedTarget> marked;
    std::string lastRead;
    bool gapNotTaken;
    {
      std::lock_guard lock(links.mtx);
      links.registry.visitMarkedTargets([&](const markedTarget& target) { marked.push_back(target); });
      if (links.intake) lastRead = links.intake->lastCursor();
      gapNotTaken = links.gaps && !links.gaps->empty();
    }
    // A gap read but not reconciled yet owes every known target its whole
    // scan, so that a stop now still reconciles at the next start. (Those of
    // a running reconcile are owed by the ledger already.) Found afresh,
    // the lines read meanwhile may have registered more: that is more to
    // scan, never less.
    if (gapNotTaken || reconcile.waiting())
      for (auto& name : knownTargets()) marked.push_back({std::move(name), {scanScope::wholeTarget(), {}}});
    return ledger.savedState(std::move(lastRead), marked);
  }

  bool journalHasEnded() {
    std::lock_guard lock(links.mtx);
    return links.journalEnded;
  }

  const dispatcherLinks& links;
  const scanSettings settings;
  scanLedger ledger;
  gapReconcile reconcile;
  std::map<std::string, runningScan> running;
  // Only with a state file.
  std::unique_ptr<journalPositionWriter> position;
};

}  // namespace

dispatchOutcome dispatchScans(const dispatcherLinks& links, const scanSettings& settings,
                              const positionKeeping& keeping) {
  return scanDispatcher(links, settings, keeping).run();
}
