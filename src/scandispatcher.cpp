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
#include <string>
#include <unordered_map>
#include <vector>

#include "childprocess.h"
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
};

class scanDispatcher {
 public:
  scanDispatcher(const dispatcherLinks& links, const scanSettings& settings)
      : links(links), settings(settings), schedule(settings) {}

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
      if (draining && schedule.isDone()) return dispatchOutcome::journalLost;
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
    return ended;
  }

  void startDueScans(clock::time_point now) {
    while (auto target = schedule.startNext(now)) {
      // The scan covers everything asked for until now; marks from here on
      // fold into the next request.
      auto node = pending.extract(*target);
      scanRequest request = node ? std::move(node.mapped()) : scanRequest{scanScope::wholeTarget()};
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
    fds.push_back({links.wakeup.fd(), POLLIN, 0});
    fds.push_back({links.stopSignalFd, POLLIN, 0});
    bool withoutPidfd = false;
    for (const auto& [target, scan] : running) {
      fds.push_back({scan.process.pidfd(), POLLIN, 0});
      withoutPidfd |= scan.process.pidfd() < 0;
    }

    int timeout = -1;
    if (auto deadline = schedule.nextDeadline()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
      timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 3600 * 1000));
    }
    if (withoutPidfd && (timeout < 0 || timeout > REAP_INTERVAL.count()))
      timeout = static_cast<int>(REAP_INTERVAL.count());

    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; do not spin if it does.
      printErr("poll failed: ", std::strerror(errno));
      poll(nullptr, 0, static_cast<int>(REAP_INTERVAL.count()));
    }
    if (fds[0].revents & POLLIN) links.wakeup.clear();
    return links.stopSignalFd >= 0 && (fds[1].revents & POLLIN);
  }

  void reapEndedScans() {
    const auto now = clock::now();
    for (auto it = running.begin(); it != running.end();) {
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
    links.follower.stop(SIGTERM);
    for (auto& [target, scan] : running) scan.process.signalGroup(SIGTERM);
    const auto giveUp = clock::now() + STOP_GRACE;
    while ((!running.empty() || !journalHasEnded()) && clock::now() < giveUp) {
      // The watcher signals the wake-up once it has reaped the follower.
      std::vector<pollfd> fds{{links.wakeup.fd(), POLLIN, 0}};
      for (const auto& [target, scan] : running) fds.push_back({scan.process.pidfd(), POLLIN, 0});
      poll(fds.data(), fds.size(), static_cast<int>(REAP_INTERVAL.count()));
      if (fds[0].revents & POLLIN) links.wakeup.clear();
      for (auto it = running.begin(); it != running.end();)
        it = it->second.process.reap() ? running.erase(it) : std::next(it);
    }
    for (auto& [target, scan] : running) {
      scan.process.signalGroup(SIGKILL);
      scan.process.waitForExit();
    }
    running.clear();
    if (!journalHasEnded()) links.follower.stop(SIGKILL);
  }

  // Records the end of `target`'s scan, which covered `request`. A failed
  // scan's request folds into its retry, so the retry covers what it did and
  // whatever was asked for meanwhile.
  void endScan(const std::string& target, scanRequest request, bool succeeded, clock::time_point now) {
    schedule.scanEnded(target, succeeded, now);
    const auto state = schedule.stateOf(target);
    if (state == scanSchedule::state::idle) {
      pending.erase(target);
    } else if (!succeeded && state == scanSchedule::state::retryWaiting) {
      request.merge(pending[target]);
      pending[target] = std::move(request);
    }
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
};

}  // namespace

dispatchOutcome dispatchScans(const dispatcherLinks& links, const scanSettings& settings) {
  return scanDispatcher(links, settings).run();
}
