#pragma once

#include <string>

#include "configfilemanager.h"
#include "dispatcherobserver.h"
#include "journalfollower.h"
#include "journalwatcher.h"
#include "journalgap.h"
#include "journalpositionfile.h"
#include "journalposition.h"
#include "scanrunner.h"
#include "scansettings.h"
#include "usermanager.h"

struct companionLaneParts;

/// How the dispatcher loop ended.
enum class dispatchOutcome {
  /// The journal ended and every scan in hand has been run once more.
  journalLost,
  /// SIGTERM or SIGINT: the follower and the running scans were stopped.
  stopped,
  /// Stopped, but the state file could not be written with the targets
  /// still owed a scan: they are named on standard error.
  stoppedWithoutSaving,
};

/// What the dispatcher works with.
struct dispatcherLinks {
  userManager& registry;
  const configfilemanager& config;
  journalFollower& follower;
  // How the follower is started and its lines read; a reload changes its
  // QUIET and whether renames are kept.
  watchSettings& watching;
  // A signalfd that becomes readable on SIGTERM or SIGINT; -1 for none.
  int stopSignalFd;
  // With a state file: numbers the export entries read; nullptr for short
  // output.
  journalEntryIntake* intake = nullptr;
  // A gap known at start (an unusable state file); reconciled like any.
  journalGap gapAtStart = {};
  // Told of each loop turn and each scan's end; nullptr for none.
  dispatcherObserver* observer = nullptr;
  // A signalfd that becomes readable on SIGHUP, -1 for none: the file at
  // `configPath` is read again (reloadConfig).
  int reloadSignalFd = -1;
  std::string configPath;
  // Runs the scans' processes; nullptr for the service's own (child
  // processes through /bin/sh). Tests put a fake here.
  scanRunner* runner = nullptr;
  // How the companion lane starts its worker and reads the app's state;
  // nullptr for the service's own. Tests put fakes here.
  companionLaneParts* companionParts = nullptr;
};

/// Where the dispatcher keeps the journal position, with a state file.
struct positionKeeping {
  /// STATE_FILE; empty for none.
  std::string stateFile;
  /// What the file holds at start: no position for none. Its pending
  /// targets are queued at once.
  journalState onFile;
};

/// The service's loop, on its one thread. Starts the follower
/// (journalWatcher) and sleeps in one poll() on its output, the stop signal,
/// the running scans and the companion app's worker, until the next
/// deadline; never busy. The lines of each read from the follower are marked
/// in the ledger before any scan starts, so a burst costs one scan. Each
/// target's scan runs through /bin/sh in a process group of its own,
/// following the rules of scanSchedule: one scan per target at a time, at
/// most `settings.concurrency` at once, marks during a scan folded into one
/// further scan, failures retried with back-off, and overlong scans stopped.
///
/// When the journal has ended, runs every queued or retry-waiting target
/// once, at once, and returns once no scan is left. On SIGTERM or SIGINT,
/// stops the follower and every running scan's process group and returns.
///
/// Every scan's end is settled in a scanLedger. A scan still running when the
/// stop's SIGTERM goes out is cut short, whatever its exit status. A scan
/// running for longer than ten minutes prints "Scan still running after N s:
/// TARGET", and again every ten minutes.
///
/// With a state file, keeps in it the last journal entry read and every
/// target still owed a scan (scanLedger::savedState), so that each change is
/// followed by a successful scan across stops and crashes. Written at most
/// about once a second while it changes, and once more before returning.
dispatchOutcome dispatchScans(const dispatcherLinks& links, const scanSettings& settings,
                              const positionKeeping& keeping = {});
