#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "companionappstate.h"
#include "companionworker.h"
#include "scanledger.h"
#include "scanoutcome.h"
#include "scanschedule.h"
#include "scansettings.h"

/// What the companion lane tells the loop, from inside its calls. Every
/// target the lane took leaves it through one of the first two: a plain scan
/// in its place, or an end that the loop settles.
class companionLaneEvents {
 public:
  virtual ~companionLaneEvents() = default;
  /// The worker will not cover `target`: a plain scan of `scope` does, started now.
  virtual void scanWithoutCompanion(const std::string& target, const scanScope& scope) = 0;
  /// The lane's attempt at `target`'s scan is over: the loop settles it with
  /// `outcome`, `reason` (the failure, for the observer) and `line`.
  virtual void companionScanEnded(const std::string& target, scanOutcome outcome, const std::string& reason,
                                  const resultLine& line) = 0;
  /// The loop's line for a failed or cut-short scan ("Scan failed (REASON),
  /// retry in N s: TARGET"), built before the ledger counts the failure.
  virtual resultLine failureLine(const std::string& target, bool cutShort, const std::string& reason) const = 0;
  /// How long `target`'s next retry would wait.
  virtual std::chrono::seconds retryDelay(const std::string& target) const = 0;
};

/// What the lane is made of besides its own state: how it starts a worker,
/// how it asks occ's app list about the app, and its clock.
/// serviceCompanionLaneParts() gives the service's own (companionWorker,
/// readCompanionAppState, the steady clock); tests put fakes.
struct companionLaneParts {
  std::function<std::unique_ptr<companionChannel>(const std::string& command, const companionWorker::limits& limits)>
      startWorker;
  std::function<companionAppState(const std::string& occPrefix)> readAppState;
  std::function<companionChannel::clock::time_point()> now;
};
companionLaneParts serviceCompanionLaneParts();

/// The companion app's lane of the loop (NEXTCLOUD_COMPANION_APP=yes): the
/// one worker, the targets the loop handed it, queued in their order, and the
/// one request in flight; whether the app was found missing, and when to try
/// it again. The loop hands it taken targets (take()), puts its descriptors
/// in the poll set (addPollFds()) and its deadline in the poll's timeout, and
/// calls pump() after every poll; the lane tells each end through
/// companionLaneEvents, so that the loop's settle stays the one way a scan
/// ends. The loop's thread owns it; nothing here locks.
///
/// - An answer settles in the words of a plain scan ("Scan done by
///   quillmere:apply: "). A request the app held back (COMPANION_HELD_BACK)
///   is cut short, and the target's next request runs as it is.
/// - A request without an answer (past COMPANION_TIMEOUT_SECONDS, or its line
///   unread) is covered by a plain scan; the worker replaces its process.
/// - A worker that ends before its answer cuts the request short.
/// - The app not installed: one error line (from occ's app list, whether it
///   is disabled or removed), and plain scans for what the lane holds and
///   for every target until a minute later, when the next request tries the
///   app again. "The companion app is enabled in Nextcloud again" at the
///   first answer after.
/// - While a request has been in flight for a while (the worker's busy
///   bound), take() refuses and the queue goes to plain scans.
/// - A reload that changes the occ command, the app's key, its timeout or the
///   stop grace replaces the worker once it has nothing in hand.
class companionLane {
 public:
  using clock = companionChannel::clock;

  companionLane(companionLaneEvents& events, companionLaneParts parts);

  /// The settings and the occ command (occCommandPrefix()) to run with; with
  /// settings.companionApp, a worker for the first request.
  void start(const scanSettings& settings, const std::string& occPrefix);
  /// A reload's settings and occ command, from now on.
  void reconfigure(const scanSettings& next, const std::string& occPrefix);

  /// Before targets are handed out: a minute after the app was found
  /// missing, a new worker tries it again.
  void retryIfDue();
  /// Takes a target the ledger handed out. False when a plain scan must cover
  /// it: no worker, one to be replaced, a busy one, or a request that can't
  /// be written as JSON (a name that is not UTF-8).
  bool take(const markedTarget& scan);
  /// Gives the worker its next request when it is free; while it is busy,
  /// what waits runs as plain scans.
  void send();

  /// The worker's descriptors: its output, its input while a request is half
  /// written, its pidfd.
  void addPollFds(std::vector<pollfd>& fds) const;
  /// When pump() is due without a descriptor waking the loop.
  std::optional<clock::time_point> nextDeadline() const;
  /// Takes in what the worker said and what its end means, then send().
  void pump();
  /// Once the worker has nothing in hand, the one a reload asked for.
  void replaceIfDue();

  /// A timeout from the schedule: a request in flight stops the worker like
  /// a scan, one still queued is cut short. False for a target not the lane's.
  bool stopForTimeout(const scanSchedule::stopRequest& request);

  /// The stop: every target the lane holds, the one in flight first, given
  /// back for the loop to cut short.
  std::vector<std::string> giveBackAll();
  /// The stop's SIGTERM to the worker, which gets the scans' grace.
  void beginStop();
  /// During the stop: reaps what ended; true while a process is left.
  bool processesLeft();
  /// The stop's end: what is left is killed and reaped.
  void endStop();

 private:
  // A target taken for the worker, waiting for its turn or in flight.
  struct companionScan {
    std::string target;
    std::uint64_t id;
    std::string line;
    // For a plain scan instead.
    scanScope scope;
  };

  void startWorker();
  void giveUp();
  void settleAnswer(const std::string& target, const companionAnswer& answer);

  companionLaneEvents& events;
  companionLaneParts parts;
  scanSettings settings;
  std::string occPrefix;
  // With NEXTCLOUD_COMPANION_APP=yes, until the app proves missing.
  std::unique_ptr<companionChannel> worker;
  std::deque<companionScan> queue;
  // The one request in flight, the worker's.
  std::optional<companionScan> inFlight;
  std::uint64_t nextRequestId = 1;
  // The request in flight was stopped by its timeout.
  bool inFlightTimedOut = false;
  // Targets whose last request the app held back (mayWait): the next one
  // runs as it is.
  std::unordered_set<std::string> heldBack;
  // The worker runs with a command or limits that a reload changed, or runs
  // while the app is off now: replaced once it has nothing in hand.
  bool replaceDue = false;
  // What the app was found to be: unknown until its first answer or its
  // first absence.
  companionAppState appState = companionAppState::unknown;
  // Found missing since its last answer.
  bool wasMissing = false;
  // When the app was last found missing.
  std::optional<clock::time_point> downSince;
};
