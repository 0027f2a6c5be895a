// quillmere: makes Nextcloud rescan what people change over SMB.
//
// The watcher thread follows smbd's journal and marks the target each entry
// names; the dispatcher thread runs the scans, one per target at a time and
// a few at once, folding marks that arrive during a scan into one further
// scan and retrying the scans that fail.

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "configfilemanager.h"
#include "exitstatus.h"
#include "journalfollower.h"
#include "journalposition.h"
#include "journalwatcher.h"
#include "output.h"
#include "scandispatcher.h"
#include "scansettings.h"
#include "stopsignals.h"
#include "usermanager.h"
#include "wakeupsignal.h"

namespace {
constexpr const char* CONFIG_FILE_PATH = "./quillmere.config";
}  // namespace

// Built in this order before main runs; a bad configuration ends the process
// in cfm's constructor, before anything else has happened.
configfilemanager cfm(CONFIG_FILE_PATH);
userManager manager;
std::mutex mtx;
wakeupSignal wakeup;
journalFollower follower;
// Set under mtx by the watcher when the journal stream is gone.
bool journalEnded = false;

void readingThreadFunc(const watcherLinks& links, const watchSettings& watching) {
  watchJournal(links, watching);
}

int main() {
  // Whether error lines carry journald's level prefix is fixed now, before
  // the threads exist.
  stderrErrorLevel();
  // First, so that a SIGTERM during the rest of the start-up (which may run
  // journalctl once) still ends the service cleanly.
  const int stopSignalFd = takeOverStopSignals();
  const scanSettings settings = loadScanSettings(cfm);
  watchSettings watching = loadWatchSettings(cfm);
  manager.tryAddUsersFromConfig(cfm);
  manager.tryAddGroupIDsFromConfig(cfm);
  // With a state file the follower resumes where the last run left off; this
  // runs journalctl once, so it comes before any thread.
  positionKeeping keeping;
  std::optional<journalEntryIntake> intake;
  if (!watching.stateFile.empty()) {
    journalFollowerStart start = planJournalFollower(watching.stateFile, watching.units);
    watching.followerCommand = start.command;
    intake.emplace(start.startPosition);
    keeping = {watching.stateFile, start.onFile};
  }
  journalEntryIntake* entries = intake ? &*intake : nullptr;
  if (!wakeup.ok()) {
    printErr("Cannot start: no file descriptor for the dispatcher's wake-up");
    return STATUS_TEMPORARY_FAILURE;
  }

  std::thread watcher;
  try {
    watcher =
        std::thread(readingThreadFunc, watcherLinks{follower, manager, mtx, wakeup, journalEnded, entries},
                    std::cref(watching));
  } catch (const std::system_error& error) {
    printErr("Cannot start a worker thread: ", error.what());
    return STATUS_TEMPORARY_FAILURE;
  }
  // This thread is the dispatcher.
  const dispatcherLinks links{manager, cfm, mtx, wakeup, journalEnded, follower, stopSignalFd, entries};
  dispatchOutcome outcome = dispatchScans(links, settings, keeping);
  watcher.join();
  return outcome == dispatchOutcome::stopped ? 0 : STATUS_TEMPORARY_FAILURE;
}
