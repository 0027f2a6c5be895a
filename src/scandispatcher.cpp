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
#include <vector>

#include "childprocess.h"
#include "output.h"
#include "scanschedule.h"

namespace {

using clock = scanSchedule::clock;

// How long running scans get to end after SIGTERM when the service stops.
constexpr std::chrono::seconds STOP_GRACE{3};
// Where the kernel gives no pidfds, ended scans are looked for this often.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};

// True once `pid` has ended, without reaping it: while it is a zombie its
// process group id cannot be reused, so the group may still be signalled.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  return result == 0 && info.si_pid == pid;
}

struct runningScan {
  childProcess process;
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
    std::vector<std::string> marked;
    bool ended;
    {
      std::lock_guard lock(links.mtx);
      marked = links.registry.takeMarkedTargets();
      ended = links.journalEnded;
    }
    for (const auto& target : marked) schedule.mark(target);
    return ended;
  }

  void startDueScans(clock::time_point now) {
    while (auto target = schedule.startNext(now)) {
      std::string command;
      try {
        command = userManager::getScanCommandFromUser(*target, links.config);
      } catch (const std::exception& error) {
        printErr("Scan command could not be built: ", error.what());
        schedule.scanEnded(*target, false, now);
        continue;
      }
      // Printed here, not in the child: a child must not be able to die of
      // SIGPIPE while writing it.
      printOut("Run command: ", command);
      auto child = childProcess::start(command);
      if (child) {
        running.emplace(*target, runningScan{std::move(*child)});
      } else if (errno == E2BIG) {
        // Longer than the kernel takes for one argument: no retry can help.
        printErr("Scan failed");
        schedule.scanEnded(*target, true, now);
      } else {
        printErr("Fork failed for: ", *target);
        schedule.scanEnded(*target, false, now);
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
      // A stopped scan's shell may end before the docker client it started;
      // nothing of the scan may outlive it, or its retry would run beside it.
      if (it->second.timedOut && hasEnded(it->second.process.pid())) it->second.process.signalGroup(SIGKILL);
      auto status = it->second.process.reap();
      if (!status) {
        ++it;
        continue;
      }
      const bool succeeded = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !it->second.timedOut;
      if (!succeeded && !it->second.timedOut)
        printErr("Scan " + describeWaitStatus(*status) + ": ", it->first);
      schedule.scanEnded(it->first, succeeded, now);
      it = running.erase(it);
    }
  }

  // Ends the follower and every running scan: SIGTERM to each process group,
  // a short grace, then SIGKILL, and every child reaped, so that a service
  // run by hand leaves no orphans.
  void stopEverything() {
    links.follower.stop(SIGTERM);
    for (auto& [target, scan] : running) scan.process.signalGroup(SIGTERM);
    // Nothing is reaped before the SIGKILL: a shell that ended at SIGTERM
    // may leave a docker client behind in its group, and the unreaped shell
    // keeps that group's id from being reused.
    const auto giveUp = clock::now() + STOP_GRACE;
    for (;;) {
      std::vector<pollfd> fds;
      for (const auto& [target, scan] : running)
        if (!hasEnded(scan.process.pid())) fds.push_back({scan.process.pidfd(), POLLIN, 0});
      if (fds.empty() || clock::now() >= giveUp) break;
      poll(fds.data(), fds.size(), static_cast<int>(REAP_INTERVAL.count()));
    }
    for (auto& [target, scan] : running) {
      scan.process.signalGroup(SIGKILL);
      scan.process.waitForExit();
    }
    running.clear();
    links.follower.stop(SIGKILL);
  }

  const dispatcherLinks& links;
  const scanSettings settings;
  scanSchedule schedule;
  std::map<std::string, runningScan> running;
};

}  // namespace

dispatchOutcome dispatchScans(const dispatcherLinks& links, const scanSettings& settings) {
  return scanDispatcher(links, settings).run();
}
