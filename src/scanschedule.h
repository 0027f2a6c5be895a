#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scanoutcome.h"
#include "scansettings.h"

/// Decides which target's scan runs when, without starting any process: the
/// state machine of every target the scheduler is busy with, fed with marks,
/// scan ends and the clock. The dispatcher thread owns it; nothing here locks.
///
/// A target is idle, queued (waiting for a slot), running, or waiting for a
/// retry. Only targets that are not idle are kept, so memory follows the
/// work in hand, not the number of names ever seen.
/// - A mark queues an idle target. First attempts go before retries, so a
///   wall of failing targets holds a fresh change up by at most the scans
///   already running; among first attempts, and among retries, targets wait
///   in the order in which they were queued. Marks on a running target fold
///   into exactly one further scan after it; marks on a queued or
///   retry-waiting target fold into the scan it already waits for.
/// - While a target's changes keep coming (a mark came during its scan,
///   less than SETTLE_QUIET before the scan ended), its further scan waits
///   until no mark has come for SETTLE_QUIET, but never longer than
///   SETTLE_BOUND after the scan ended (settling): a tree copy, an rsync or
///   an `rm -rf` costs about one scan of what it touched, not one per
///   wake-up. A mark on an idle target still queues it at once.
/// - At most `concurrency` targets run at once; one target never runs twice.
/// - A scan that failed or was cut short waits 1 s, then twice as long after
///   each further one, up to `retryMaxDelay`; a success resets the delay. A
///   scan that cannot be run (unscannable) is not retried.
/// - A scan that runs longer than `timeout` (when set) is asked to stop, and
///   killed `stopGrace` later if it has not ended.
/// - A scan that runs longer than `reportInterval` is reported, and again
///   after each further `reportInterval` (stillRunning()).
///
/// The schedule keeps no copy of a target's name: it refers to the name its
/// owner holds (the ledger's account), which must stay alive, at the same
/// address, for as long as the schedule is busy with the target (stateOf()
/// is not idle). At 10^5 queued targets a copy per table cost tens of MB.
class scanSchedule {
 public:
  using clock = std::chrono::steady_clock;
  enum class state : std::uint8_t { idle, queued, running, retryWaiting, settling };
  /// A signal the dispatcher must send to a running scan.
  struct stopRequest {
    std::string target;
    bool kill;  // false: ask it to stop (SIGTERM); true: SIGKILL
  };
  /// A scan that has been running for `elapsed`, to be reported.
  struct longScan {
    std::string target;
    std::chrono::seconds elapsed;
  };

  static constexpr std::chrono::seconds FIRST_RETRY_DELAY{1};
  static constexpr std::chrono::seconds REPORT_INTERVAL{600};
  /// The quiet moment a settling target waits for, and the longest it
  /// waits after its scan ended. journald hands lines on every 250 to 500 ms,
  /// so a job that goes on shows a mark about that often; a longer quiet
  /// would only delay the end of a burst.
  static constexpr std::chrono::milliseconds SETTLE_QUIET{500};
  static constexpr std::chrono::seconds SETTLE_BOUND{10};

  explicit scanSchedule(const scanSettings& settings, std::chrono::seconds reportInterval = REPORT_INTERVAL);

  /// Runs with `next` from now on (a reload): the cap at the next start, the
  /// retry delays and the timeout for scans that start from now on.
  void reconfigure(const scanSettings& next) { settings = next; }

  /// Records a change to `target`. With `retry`, an idle target is queued
  /// behind first attempts, as one whose scan has failed before (a target
  /// still owed a scan at the last stop).
  /// `now` is when the mark was taken. `target` must outlive the schedule's
  /// business with it (see above): a temporary is refused.
  void mark(const std::string& target, bool retry = false, clock::time_point now = clock::time_point::min());
  void mark(std::string&& target, bool retry = false, clock::time_point now = clock::time_point::min()) = delete;
  /// Takes the next queued target if a slot is free; it runs from `now`.
  std::optional<std::string> startNext(clock::time_point now);
  /// Records the end of `target`'s running scan.
  void scanEnded(std::string_view target, scanOutcome outcome, clock::time_point now);
  /// The signals due at `now` for scans that overran the timeout, each once.
  /// Also moves retries and settled targets that are due into the queue.
  std::vector<stopRequest> advance(clock::time_point now);
  /// The running scans whose next report is due at `now`, each once per
  /// interval.
  std::vector<longScan> stillRunning(clock::time_point now);
  /// When advance() or stillRunning() next has something to do, if ever.
  std::optional<clock::time_point> nextDeadline() const;
  /// The journal has ended: every retry is due at once, and from now on a
  /// failure is not retried, so that the work in hand comes to an end.
  void drain();
  /// Nothing queued, running or waiting for a retry.
  bool isDone() const { return targets.empty(); }

  state stateOf(std::string_view target) const;
  /// The wait before `target`'s next retry, should its next scan fail.
  std::chrono::seconds nextRetryDelay(std::string_view target) const;
  unsigned runningCount() const { return running; }
  /// How many targets are queued (first attempts and retries that are due).
  std::size_t queuedCount() const { return firstAttempts.size() + retries.size(); }
  /// How many targets wait for a retry.
  std::size_t retryWaitingCount() const { return retryTimers.size(); }

 private:
  // What only a running or settling target needs. Kept apart from its entry
  // because at most SCAN_CONCURRENCY targets run, and those settling have
  // just run, while any number may wait in the queue.
  struct activeScan {
    // While running: when it started, and when it is next reported.
    clock::time_point startedAt;
    std::optional<clock::time_point> reportDue;
    // The newest mark while running or settling; when settling must end.
    std::optional<clock::time_point> lastMark;
    clock::time_point settleBound;
    bool stopRequested = false;
  };
  struct entry {
    // Retry due (retryWaiting), next stop signal due (running) or the end
    // of the wait for a quiet moment (settling).
    std::optional<clock::time_point> deadline;
    std::chrono::seconds retryDelay = FIRST_RETRY_DELAY;
    // Set while running or settling, empty otherwise.
    std::unique_ptr<activeScan> active;
    state current = state::idle;
    // Marked while running: one further scan follows.
    bool again = false;
  };
  // A target's name as its owner holds it (see above).
  using name = std::string_view;
  using timer = std::pair<clock::time_point, name>;

  void enqueue(name target, entry& e, bool retry);
  // Moves the targets whose retry is due by `now` into the queue.
  void queueRetriesDueBy(clock::time_point now);
  // Moves the settling targets whose wait is over by `now` into the queue.
  void queueSettledBy(clock::time_point now);
  // (Re)sets a settling target's timer from its newest mark.
  void settleUntilQuiet(name target, entry& e);
  void setTimer(std::set<timer>& timers, name target, std::optional<clock::time_point>& slot, clock::time_point at);
  void clearTimer(std::set<timer>& timers, name target, std::optional<clock::time_point>& slot);
  // Forgets an idle target; once nothing is left, gives back what a burst
  // of targets made the tables grow to.
  void forget(std::unordered_map<name, entry>::iterator it);
  // Below this many buckets a table is not worth shrinking.
  static constexpr std::size_t MIN_BUCKETS_KEPT = 64;

  scanSettings settings;
  std::chrono::seconds reportInterval;
  bool draining = false;
  unsigned running = 0;
  std::unordered_map<name, entry> targets;
  std::deque<name> firstAttempts;
  std::deque<name> retries;
  std::set<timer> retryTimers;
  std::set<timer> stopTimers;
  std::set<timer> reportTimers;
  std::set<timer> settleTimers;
};
