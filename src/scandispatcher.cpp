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
#include <vector>

#include "childprocess.h"
#include "journalposition.h"
#include "journalpositionfile.h"
#include "output.h"
#include "scanrequest.h"
#include "scanschedule.h"

namespace {

using clock = scanSchedule::clock;

// How long running scans get to end after SIGTERM when the service stops.
constexpr std::chrono::seconds STOP_GRACE{3};
// Where the kernel gives no pidfds, ended scans are looked for this often.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};

struct runningScan {
  childProcess process;
  // What this scan covers: folded into the retry if it fails.
  scanRequest request;
  bool timedOut = false;
  // Its pidfd was readable at the last poll (or it has none).
  bool mayHaveEnded = false;
};

class scanDispatcher {
 public:
  scanDispatcher(const dispatcherLinks& links, const scanSettings& settings, const positionKeeping& keeping)
      : links(links), settings(settings), schedule(settings) {
    if (!keeping.stateFile.empty()) {
      position = std::make_unique<journalPositionWriter>(keeping.stateFile, keeping.onFile,
                                                         [this] { return positionToSave(); });
      // A first start has a position to write at once, so that the file
      // exists even if nothing is ever read.
      position->positionMayHaveMoved();
    }
  }

  dispatchOutcome run() {
    bool draining = false;
    for (;;) {
      if (collectMarks() && !draining) {
        draining = true;
        schedule.drain();
      }
      const auto now = clock::now();
      for (const auto& request : schedule.advance(now)) stopScan(request);
      startDueScans(now);
      if (draining && schedule.isDone()) {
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
  // Moves the registry's marks into the schedule; true once the journal
  // has ended. Collection and reset are one registry call under mtx, and the
  // watcher marks only under mtx, so no mark falls between them.
  bool collectMarks() {
    std::vector<markedTarget> marked;
    bool ended;
    {
      std::lock_guard lock(links.mtx);
      marked = links.registry.takeMarkedTargets();
      ended = links.journalEnded;
    }
    for (auto& target : marked) {
      pending[target.name].merge(target.request);
      schedule.mark(target.name);
    }
    // Entries that name no target settle at once and move the position
    // without a wake-up of their own; this catches up with them.
    if (position) position->positionMayHaveMoved();
    return ended;
  }

  void startDueScans(clock::time_point now) {
    while (auto target = schedule.startNext(now)) {
      // The scan covers everything asked for until now; marks from here on
      // fold into the next request.
      auto node = pending.extract(*target);
      scanRequest request = node ? std::move(node.mapped()) : scanRequest{scanScope::wholeTarget(), {}};
      std::string command;
      try {
        command = userManager::getScanCommand(*target, request.scope, links.config);
      } catch (const std::exception& error) {
        printErr("Scan command could not be built: ", error.what());
        endScan(*target, std::move(request), false, now);
        continue;
      }
      // Printed here, not in the child: a child must not be able to die of
      // SIGPIPE while writing it.
      printOut("Run command: ", command);
      auto child = childProcess::start(command);
      if (child) {
        running.emplace(*target, runningScan{std::move(*child), std::move(request)});
      } else if (errno == E2BIG) {
        // Longer than the kernel takes for one argument: no retry can help.
        printErr("Scan failed");
        endScan(*target, std::move(request), true, now);
      } else {
        printErr("Fork failed for: ", *target);
        endScan(*target, std::move(request), false, now);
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
    it->second.process.signalGroup(request.kill ? SIGKILL : SIGTERM);
  }

  // Sleeps until a scan ends, a mark or the journal's end is signalled, or
  // the schedule's next deadline. True when the service was told to stop.
  bool waitForEvents() {
    std::vector<pollfd> fds;
    // While every slot is taken, marks (and the journal's end) can wait: the
    // next scan to end wakes us, and its marks are collected, in their order,
    // before its slot is given out. Waking for each of them meanwhile cost a
    // burst of lines more than the lines themselves.
    const bool slotFree = schedule.runningCount() < settings.concurrency;
    fds.push_back({slotFree ? links.wakeup.fd() : -1, POLLIN, 0});
    fds.push_back({links.stopSignalFd, POLLIN, 0});
    bool withoutPidfd = false;
    for (const auto& [target, scan] : running) {
      fds.push_back({scan.process.pidfd(), POLLIN, 0});
      withoutPidfd |= scan.process.pidfd() < 0;
    }

    int timeout = -1;
    auto deadline = schedule.nextDeadline();
    if (position) {
      auto write = position->nextWriteDue();
      if (write && (!deadline || *write < *deadline)) deadline = write;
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
    const auto now = clock::now();
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second.mayHaveEnded) {
        ++it;
        continue;
      }
      // A stopped scan's shell may end before the docker client it started;
      // nothing of the scan may outlive it, or its retry would run beside it.
      if (it->second.timedOut && it->second.process.hasEnded()) it->second.process.signalGroup(SIGKILL);
      auto status = it->second.process.reap();
      if (!status) {
        ++it;
        continue;
      }
      const bool succeeded = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !it->second.timedOut;
      if (!succeeded && !it->second.timedOut)
        printErr("Scan " + describeWaitStatus(*status) + ": ", it->first);
      endScan(it->first, std::move(it->second.request), succeeded, now);
      it = running.erase(it);
    }
  }

  // Ends the follower and every running scan: SIGTERM to each process group,
  // a short grace, then SIGKILL, and every child reaped, so that a service
  // run by hand leaves no orphans.
  void stopEverything() {
    // A scan that has ended by now settles or fails as usual, even if the
    // stop came in the same wake-up: a success just before the stop must not
    // be scanned again at the next start. The entries of the scans still
    // running stay unsettled, and are read again then.
    for (auto& [target, scan] : running) scan.mayHaveEnded = true;
    reapEndedScans();
    if (position) position->flush();
    links.follower.stop(SIGTERM);
    for (auto& [target, scan] : running) scan.process.signalGroup(SIGTERM);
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
    // A scan that still ended with status 0 had done its work before the
    // SIGTERM reached it.
    const auto now = clock::now();
    for (auto& [target, scan] : running) {
      scan.process.signalGroup(SIGKILL);
      const int status = scan.process.waitForExit();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) endScan(target, std::move(scan.request), true, now);
    }
    running.clear();
    if (position) position->flush();
    if (!journalHasEnded()) links.follower.stop(SIGKILL);
  }

  // Records the end of `target`'s scan, which covered `request`. A failed
  // scan's request folds into its retry, so the retry covers what it did and
  // whatever was asked for meanwhile.
  void endScan(const std::string& target, scanRequest request, bool succeeded, clock::time_point now) {
    schedule.scanEnded(target, succeeded, now);
    if (schedule.stateOf(target) == scanSchedule::state::idle) {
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
      // Not retried (the journal has ended): the entries behind a failure
      // stay unsettled, so that the next start reads them again.
      if (!succeeded) abandoned.merge(request.span);
      pending.erase(target);
    } else if (!succeeded) {
      // The next scan, a retry or the one asked for meanwhile, covers what
      // this one did as well.
      request.merge(pending[target]);
      pending[target] = std::move(request);
    }
    if (position) position->positionMayHaveMoved();
  }

  // The oldest entry still unsettled anywhere: marked in the registry,
  // waiting or running here, or abandoned; else the last entry read.
  std::string positionToSave() {
    journalSpan oldest = abandoned;
    for (const auto& [target, request] : pending) oldest.merge(request.span);
    for (const auto& [target, scan] : running) oldest.merge(scan.request.span);
    std::string lastRead;
    {
      std::lock_guard lock(links.mtx);
      links.registry.visitMarkedTargets(
          [&](const markedTarget& marked) { oldest.merge(marked.request.span); });
      if (links.intake) lastRead = links.intake->lastCursor();
    }
    return ::positionToSave({&oldest, 1}, lastRead);
  }

  bool journalHasEnded() {
    std::lock_guard lock(links.mtx);
    return links.journalEnded;
  }

  const dispatcherLinks& links;
  const scanSettings settings;
  scanSchedule schedule;
  std::map<std::string, runningScan> running;
  // What the marks of each queued or retry-waiting target ask for, and of
  // each running target since its scan started.
  std::unordered_map<std::string, scanRequest> pending;
  // The oldest entry behind scans that failed after the journal's end.
  journalSpan abandoned;
  // Only with a state file.
  std::unique_ptr<journalPositionWriter> position;
};

}  // namespace

dispatchOutcome dispatchScans(const dispatcherLinks& links, const scanSettings& settings,
                              const positionKeeping& keeping) {
  return scanDispatcher(links, settings, keeping).run();
}
