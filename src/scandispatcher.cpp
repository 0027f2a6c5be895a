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
#include "companionlane.h"
#include "gapreconcile.h"
#include "groupfoldermounts.h"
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

// How long the journal follower gets to end after SIGTERM when the service
// stops; the scans and the companion app's worker get settings.stopGrace.
constexpr std::chrono::seconds STOP_GRACE{3};
// How often the stop's own poll looks for processes that ended.
constexpr std::chrono::milliseconds REAP_INTERVAL{100};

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
  // A group folder scanned through a member's view: that view, and how many
  // of its occ runs found no path or no user.
  std::optional<groupFolderView> view = {};
  std::size_t viewMisses = 0;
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

using level = resultLine::level;

std::string seconds(clock::duration elapsed) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(elapsed).count());
  return text;
}

class scanDispatcher : private journalMarkSink, private scanRunnerEvents, private companionLaneEvents {
 public:
  scanDispatcher(const dispatcherLinks& links, const scanSettings& settings, const positionKeeping& keeping)
      : links(links),
        // Not owned: the file main read. A reload puts its own in place.
        config(std::shared_ptr<const configfilemanager>(), &links.config),
        settings(settings),
        ledger(settings),
        reconcile(settings.reconcileEverything),
        runner(links.runner ? links.runner : ownRunner.get()),
        lane(*this, links.companionParts ? *links.companionParts : serviceCompanionLaneParts()),
        watcher(links.follower, links.registry, *this, links.intake, links.watching) {
    lane.start(settings, occCommandPrefix(*config));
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
      lane.pump();
      if (reloadDue) reload();
      lane.replaceIfDue();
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
    lane.retryIfDue();
    while (auto scan = ledger.startNext()) {
      if (lane.take(*scan)) continue;
      startCommand(scan->name, scan->request.scope);
    }
    lane.send();
    startResolvedScans();
  }

  // A group folder's scoped scan goes through a member's view once its
  // folder is resolved; the resolution is a process of the runner's, and
  // only that folder's scan waits for it.
  void startResolvedScans() {
    const auto now = clock::now();
    if (auto bound = mounts.deadline(); bound && now >= *bound) {
      mounts.overran(now);
      runner->stopForTimeout(std::string(MOUNT_RESOLUTION_NAME), true);
    }
    for (auto& ready : mounts.takeReady(now))
      runScan(ready.target, ready.scope, ready.view ? &*ready.view : nullptr);
    if (auto command = mounts.commandToStart(occCommandPrefix(*config), now)) {
      printOut("Resolve group folder mounts: ", *command);
      if (runner->start(std::string(MOUNT_RESOLUTION_NAME), *command, *config, false) != 0) mounts.ended(false, now);
    }
  }

  // Runs one occ scan of `target` for `scope` (a group folder's once its
  // member's view is known), or settles it when none can run.
  void startCommand(const std::string& target, const scanScope& scope) {
    groupFolderView view;
    switch (mounts.routeFor(target, scope, clock::now(), &view)) {
      case groupFolderMounts::route::wait:
        mounts.await(target, scope, clock::now());
        return;
      case groupFolderMounts::route::memberView:
        runScan(target, scope, &view);
        return;
      case groupFolderMounts::route::asIs:
        runScan(target, scope, nullptr);
        return;
    }
  }

  void runScan(const std::string& target, const scanScope& scope, const groupFolderView* view) {
    std::string command;
    try {
      command = scanCommand(target, scope, *config, view);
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
      auto& scan = inHand.insert_or_assign(target, scanInHand{describeScan(target, ran), ran, clock::now(), {}, false})
                       .first->second;
      if (view && !ran.isWholeTarget()) scan.view = *view;
    } else if (error == E2BIG) {
      // Even the whole target's command is too long: no retry can help.
      settle(target, scanOutcome::unscannable, std::strerror(E2BIG),
             {level::error, "Scan failed: " + std::string(std::strerror(E2BIG)) + ": ", target});
    } else {
      settle(target, scanOutcome::failed, std::string("fork failed: ") + std::strerror(error),
             {level::error, "Fork failed for: ", target + ": " + std::strerror(error)});
    }
  }

  // "Scan failed (REASON), retry in N s: TARGET", or "Scan cut short (…)";
  // without the retry once the journal has ended. Built before the ledger
  // counts the failure.
  resultLine failureLine(const std::string& target, bool cutShort, const std::string& reason) const override {
    std::string retry = draining ? "" : ", retry in " + std::to_string(ledger.nextRetryDelay(target).count()) + " s";
    return {level::error, std::string(cutShort ? "Scan cut short (" : "Scan failed (") + reason + ")" + retry + ": ",
            target};
  }

  void stopScan(const scanSchedule::stopRequest& request) {
    if (lane.stopForTimeout(request)) return;
    if (mounts.takeWaiting(request.target)) {
      const std::string why = timedOutText(settings.timeout) + " waiting for its group folder's mount";
      settle(request.target, scanOutcome::cutShort, why,
             {level::error, "Scan " + why + ", to scan again: ", request.target});
      return;
    }
    auto it = inHand.find(request.target);
    if (it == inHand.end()) return;
    if (!request.kill) {
      printErr("Scan " + timedOutText(settings.timeout) + ", stopping it: ", request.target);
      it->second.timedOut = true;
    }
    runner->stopForTimeout(request.target, request.kill);
  }

  // Sleeps until the follower prints, a scan ends or prints, the worker
  // answers, a stalled reader of our output drains, or the next deadline,
  // and reads what is there. True when the service was told to stop.
  bool waitForEvents() {
    std::vector<pollfd> fds;
    fds.push_back({watcher.fd(), POLLIN, 0});
    fds.push_back({links.stopSignalFd, POLLIN, 0});
    runner->addPollFds(fds, false);
    // The worker's answers, its appetite for the rest of a request, its end.
    lane.addPollFds(fds);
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
    if (auto resolving = mounts.nextDeadline(); resolving && (!deadline || *resolving < *deadline))
      deadline = resolving;
    if (auto worker = lane.nextDeadline(); worker && (!deadline || *worker < *deadline)) deadline = worker;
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
    lane.reconfigure(next, occCommandPrefix(*reload.next->config));
    config = reload.next->config;
    settings = next;
    ledger.reconfigure(settings);
    links.watching.quiet = reload.next->quiet;
    links.watching.keepRenames = settings.companionApp;
    printOut(reload.summary);
  }

  // A line of a scan's output, printed with the target in front, its
  // standard error's at warning.
  void scanPrinted(const std::string& target, std::string_view line, bool isStderr) override {
    if (target == MOUNT_RESOLUTION_NAME) {
      // Its stdout is occ's JSON, read, not printed; its stderr is told.
      if (isStderr)
        printWarning(target + ": ", line);
      else
        mounts.printed(line);
      return;
    }
    if (isStderr)
      printWarning(target + ": ", line);
    else
      printOut(target + ": ", line);
    auto it = inHand.find(target);
    if (it == inHand.end()) return;
    it->second.reader.line(line);
    if (it->second.view && (line.starts_with("Path not found: ") || line.starts_with("Unknown user")))
      ++it->second.viewMisses;
  }

  void scanExited(const std::string& target, int status, int waitError) override {
    if (target == MOUNT_RESOLUTION_NAME) {
      const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!succeeded)
        printWarning("Group folder mounts not resolved, scanning the folder whole: ",
                     status == childProcess::UNKNOWN_STATUS ? std::string(std::strerror(waitError))
                     : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status)));
      mounts.ended(succeeded, clock::now());
      return;
    }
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
      report.reason = timedOutText(settings.timeout);
    }
    if (scan.view && !throughMemberView(target, scan, report)) return;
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

  // A scan through a group folder member's view whose every occ run found no
  // path, or no such user, may have gone through a stale view (the mount
  // point renamed, the member gone): the view is resolved again and the same
  // scope scanned (false, settled here). Once the view was resolved again
  // for that, or when another run of the same command found its path, occ's
  // answer is the change's own: its missing path is read as the folder's.
  bool throughMemberView(const std::string& target, const scanInHand& scan, scanReport& report) {
    const std::string id(groupFolderId(target));
    const bool viewHeld = scan.viewMisses < std::max<std::size_t>(1, scan.scope.scans().size());
    if (report.verdict == scanVerdict::succeeded || viewHeld) mounts.viewHeld(id);
    if (report.verdict != scanVerdict::pathNotFound && report.verdict != scanVerdict::unscannable) return true;
    if (viewHeld && report.verdict == scanVerdict::pathNotFound) {
      report.missingPath = folderPath(*scan.view, target, report.missingPath).value_or("/" + target + "/files");
      return true;
    }
    const std::string what = report.verdict == scanVerdict::pathNotFound ? "Path not found: " + report.missingPath
                                                                          : report.reason;
    if (mounts.viewMayBeStale(id, clock::now())) {
      settle(target, scanOutcome::widened, what,
             {level::warning, "Scan failed (" + what + "), resolving the group folder's mount again: ", target},
             scan.scope);
      return false;
    }
    if (report.verdict == scanVerdict::unscannable) {
      settle(target, scanOutcome::widened, what,
             {level::warning, "Scan failed (" + what + "), scanning the whole group folder instead: ", target},
             scanScope::wholeTarget());
      return false;
    }
    report.missingPath = folderPath(*scan.view, target, report.missingPath).value_or("/" + target + "/files");
    return true;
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
    lane.pump();
    // Every scan still running now is cut short, whatever it exits with
    // after the SIGTERM (occ traps it, prints "Interrupted by user" and
    // returns 0 after a partial scan): it stays owed, for the next start.
    std::vector<std::string> cut = runner->runningTargets();
    for (auto& target : lane.giveBackAll()) cut.push_back(std::move(target));
    std::erase(cut, std::string(MOUNT_RESOLUTION_NAME));
    for (auto& target : mounts.waitingTargets()) {
      mounts.takeWaiting(target);
      cut.push_back(std::move(target));
    }
    for (const auto& target : cut)
      settle(target, scanOutcome::cutShort, "cut short by the stop",
             {level::out, "Scan cut short by the stop, to run again at the next start: ", target});
    if (position) position->flush();
    links.follower.stop(SIGTERM);
    runner->signalAll(SIGTERM);
    // The worker gets the scans' grace too: a SIGKILLed occ leaves its
    // scanner lock behind.
    lane.beginStop();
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
      scansLeft |= lane.processesLeft();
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
    lane.endStop();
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

  // What the companion lane tells of the targets it took.
  void scanWithoutCompanion(const std::string& target, const scanScope& scope) override {
    startCommand(target, scope);
  }
  void companionScanEnded(const std::string& target, scanOutcome outcome, const std::string& reason,
                          const resultLine& line) override {
    settle(target, outcome, reason, line);
  }
  std::chrono::seconds retryDelay(const std::string& target) const override { return ledger.nextRetryDelay(target); }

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
  gapReconcile reconcile;
  // The scans' processes: the links' runner, or one of the loop's own.
  std::unique_ptr<scanRunner> ownRunner = makeProcessScanRunner();
  scanRunner* runner;
  std::map<std::string, scanInHand> inHand;
  // With NEXTCLOUD_COMPANION_APP=yes: the targets taken for the app's worker.
  companionLane lane;
  // Group folders' member views, and the scans waiting for one.
  groupFolderMounts mounts;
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
