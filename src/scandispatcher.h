#pragma once

#include <mutex>
#include <string>

#include "configfilemanager.h"
#include "dispatcherobserver.h"
#include "journalfollower.h"
#include "journalgap.h"
#include "journalpositionfile.h"
#include "journalposition.h"
#include "scansettings.h"
#include "usermanager.h"
#include "wakeupsignal.h"

/// How the dispatcher loop ended.
enum class dispatchOutcome {
  /// The journal ended and every scan in hand has been run once more.
  journalLost,
  /// SIGTERM or SIGINT: the follower and the running scans were stopped.
  stopped,
};

/// What the dispatcher shares with the rest of the service.
struct dispatcherLinks {
  userManager& registry;
  const configfilemanager& config;
  std::mutex& mtx;
  wakeupSignal& wakeup;
  // Set by the watcher under mtx when the journal stream is gone.
  const bool& journalEnded;
  journalFollower& follower;
  // A signalfd that becomes readable on SIGTERM or SIGINT; -1 for none.
  int stopSignalFd;
  // With a state file: the watcher's count of entries read, under mtx.
  journalEntryIntake* intake = nullptr;
  // The journal gaps found and not taken yet, under mtx; each is reconciled
  // (gapReconcile).
  journalGap* gaps = nullptr;
  // Told of each loop turn and each scan's end; nullptr for none.
  dispatcherObserver* observer = nullptr;
};

/// Where the dispatcher keeps the journal position, with a state file.
struct positionKeeping {
  /// STATE_FILE; empty for none.
  std::string stateFile;
  /// What the file holds at start: no position for none. Its pending
  /// targets are queued at once.
  journalState onFile;
};

/// The dispatcher loop. Takes the marked targets from the registry (under
/// `mtx`, in one step) and runs each target's scan through /bin/sh in a
/// process group of its own, following the rules of scanSchedule: one scan
/// per target at a time, at most `settings.concurrency` at once, marks during
/// a scan folded into one further scan, failures retried with back-off, and
/// overlong scans stopped. Sleeps in poll() on the wake-up, the stop signal
/// and the running scans, until the next deadline; never busy.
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
