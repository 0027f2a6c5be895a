#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "companionprotocol.h"
#include "journalpositionfile.h"
#include "scanoutcome.h"
#include "scanschedule.h"
#include "scanscope.h"
#include "scansettings.h"

/// What the marks of one target since its last scan started ask for. Marks
/// fold into one request, and a failed scan's request folds into its retry,
/// so nothing a line asked for is forgotten until a scan that covers it has
/// succeeded.
struct scanRequest {
  /// The part of the target's storage that the scan must cover; empty until
  /// a mark asks for something.
  scanScope scope;
  /// With the companion app: the renames its lines logged, oldest first,
  /// for the app to apply before the scan. Kept only up to MAX_RENAMES; past
  /// that they are all dropped, and the scan alone covers them.
  std::vector<companionRename> renames = {};
  bool renamesDropped = false;
  /// Every line behind the request logged a rename that `renames` holds:
  /// once the app has applied them all, no scan is needed, and none runs (a
  /// scan in the middle of a burst would see renames done on disk whose
  /// lines have not come yet as deletes and adds).
  bool renamesOnly = false;

  static constexpr std::size_t MAX_RENAMES = 10000;

  /// Folds a later request into this one; the renames stay in their order.
  void merge(const scanRequest& later) {
    scope.merge(later.scope);
    renamesOnly = renamesOnly && later.renamesOnly;
    renamesDropped |= later.renamesDropped || renames.size() + later.renames.size() > MAX_RENAMES;
    if (renamesDropped) {
      renames.clear();
      renamesOnly = false;
    } else {
      renames.insert(renames.end(), later.renames.begin(), later.renames.end());
    }
  }
};

/// A marked target with what its marks ask for.
struct markedTarget {
  std::string name;
  scanRequest request;
};

/// What every target is still owed, and the one place where a scan's end is
/// recorded. Per target it keeps the request waiting for the next scan and
/// the request of the running one; the scanSchedule inside decides when each
/// runs. Every way a scan can end, including a stop, a timeout and a command
/// that cannot run, goes through settle() with one outcome:
/// - succeeded: what the scan covered is settled and forgotten;
/// - failed: it folds back into the target's waiting request and is retried
///   with back-off (and counted, see pendingScan::retries);
/// - cutShort: the same without counting a failure. The stop cuts every
///   running scan short, whatever its exit status, so that work stopped
///   half-way is never recorded as done;
/// - unscannable: dropped; marks that came in meanwhile still get their scan.
/// - widened: its path was gone; a wider scope takes its place at once, and
///   its failures in a row stay counted.
///
/// What the state file saves is savedState(): the last entry read, with
/// every target still owed a scan, those a journal gap owes a whole scan
/// (oweGapScans) included. One target that keeps failing is one line in it
/// and holds nobody else back.
///
/// The service's loop owns it; nothing here locks. The clock is a
/// parameter so that tests can drive it.
class scanLedger {
 public:
  using clock = scanSchedule::clock;

  explicit scanLedger(const scanSettings& settings, std::function<clock::time_point()> now = clock::now,
                      std::chrono::seconds reportInterval = scanSchedule::REPORT_INTERVAL);
  // A copy's schedule would refer to this ledger's names.
  scanLedger(const scanLedger&) = delete;
  scanLedger& operator=(const scanLedger&) = delete;

  /// The schedule runs with `next` from now on (scanSchedule::reconfigure);
  /// what is owed and running stays.
  void reconfigure(const scanSettings& next) { schedule.reconfigure(next); }

  /// Targets still owed a scan when the service last stopped (from the
  /// state file): each is queued at once, those whose scans had failed
  /// behind first attempts.
  void restore(std::span<const pendingScan> owed);
  /// Records a change to `target` that `request` describes.
  void mark(const std::string& target, const scanRequest& request);
  /// The next scan to start, if a slot is free: the target and everything
  /// its scan must cover. It counts as running until settle().
  std::optional<markedTarget> startNext();
  /// Records how `target`'s running scan ended; with `widened`, `instead` is
  /// the scope that takes the running one's place. Does nothing for a target
  /// that has no running scan.
  void settle(const std::string& target, scanOutcome outcome, const scanScope& instead = {});
  /// The service stops: every running scan is cut short (settle with
  /// cutShort). Call after the scans that had ended were settled, and
  /// before the state file's last write.
  void stop();

  /// The signals due for overlong scans (scanSchedule::advance).
  std::vector<scanSchedule::stopRequest> advance();
  /// The running scans to report as still running (scanSchedule).
  std::vector<scanSchedule::longScan> stillRunning();
  /// When advance() or stillRunning() next has something to do.
  std::optional<clock::time_point> nextDeadline() const;
  /// The journal has ended (scanSchedule::drain). What then fails stays
  /// owed, for the next start.
  void drain();
  /// No scan queued, running or waiting for a retry (something may still be
  /// owed after a drain).
  bool isDone() const { return schedule.isDone(); }
  /// `target` has a request waiting for its next scan: a mark now folds
  /// into a scan it is owed already.
  bool awaitsScan(const std::string& target) const {
    auto it = accounts.find(target);
    return it != accounts.end() && it->second.waiting;
  }
  /// The schedule is busy with `target`: queued, running or waiting.
  bool isBusyWith(const std::string& target) const;
  unsigned runningCount() const { return schedule.runningCount(); }
  std::size_t queuedCount() const { return schedule.queuedCount(); }
  std::size_t retryWaitingCount() const { return schedule.retryWaitingCount(); }
  /// How long `target` waits before its retry if its running scan fails now.
  std::chrono::seconds nextRetryDelay(const std::string& target) const { return schedule.nextRetryDelay(target); }

  /// Every target still owed a scan, by name: its waiting and running
  /// requests folded together, and its failures in a row.
  std::vector<pendingScan> owed() const;
  /// A journal gap waits for its reconcile: until gapScansStarted(), each of
  /// `targets` is owed a whole scan in the state file, so that a stop now
  /// still reconciles at the next start. Adds to those owed already.
  void oweGapScans(std::span<const std::string> targets);
  /// The reconcile has marked its scans: the gap owes nothing apart.
  /// (Its table is given back whole: it named every known target.)
  void gapScansStarted() { gapDebt = {}; }
  /// A gap's debt is waiting (oweGapScans).
  bool owesGapScans() const { return !gapDebt.empty(); }

  /// What the state file must hold: `lastRead` (the last entry read) as the
  /// position, and every target owed a scan.
  journalState savedState(std::string lastRead) const;

 private:
  // The request waiting for a target's next scan, held small. Most ask for
  // the whole target and nothing else (every mark while scoped scans are
  // off, a reconcile's, a restart's), and those share one request instead of
  // keeping a scanRequest each (184 B, twice what the rest of an account
  // with its name costs); any other request is kept out of line.
  class waitingRequest {
   public:
    bool has_value() const { return wholeTargetOnly || detail; }
    explicit operator bool() const { return has_value(); }
    /// The request; only while has_value().
    const scanRequest& get() const { return detail ? *detail : wholeTargetRequest(); }
    /// Folds `later` into what waits (or makes it what waits).
    void merge(const scanRequest& later);
    /// Makes `request` what waits, whatever waited before.
    void assign(scanRequest request);
    /// Hands out what waits, leaving nothing.
    scanRequest take();

   private:
    static const scanRequest& wholeTargetRequest();
    static bool isWholeTargetOnly(const scanRequest& request);
    // Anything but the whole target alone; empty otherwise.
    std::unique_ptr<scanRequest> detail;
    bool wholeTargetOnly = false;
  };

  struct account {
    waitingRequest waiting;
    // The running scan's request: a few targets at a time have one.
    std::unique_ptr<scanRequest> running;
    unsigned retries = 0;
  };
  using accountTable = std::unordered_map<std::string, account>;

  // Forgets the account once the target is owed nothing and the schedule,
  // which refers to its name, is done with it too.
  void forgetIfSettled(accountTable::iterator it);
  // A hash table keeps its buckets after its entries have gone: this gives
  // them back once a quarter of the table is in use, so that a flood of
  // names costs memory only while it is worked off. Below MIN_BUCKETS_KEPT
  // buckets a table is not worth shrinking.
  template <class Table>
  static void giveBackBuckets(Table& table) {
    if (table.size() * 4 < table.bucket_count() && table.bucket_count() > MIN_BUCKETS_KEPT) table.rehash(0);
  }
  static constexpr std::size_t MIN_BUCKETS_KEPT = 64;

  std::function<clock::time_point()> now;
  scanSchedule schedule;
  // The one copy of a busy target's name is its key here; the schedule
  // refers to it.
  accountTable accounts;
  // The targets a waiting gap owes a whole scan.
  std::unordered_set<std::string> gapDebt;
  // Per target, what its settled scans left stale (scanScope::leftStale()),
  // folded into its next scan. Not a scan owed: kept apart from accounts.
  std::unordered_map<std::string, scanScope> staleFolders;
};
