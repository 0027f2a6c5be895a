#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "configfilemanager.h"
#include "everythingscan.h"
#include "journalgap.h"
#include "scanledger.h"

/// Turns the gaps the watcher finds into whole-target scans, for the
/// dispatcher (not thread-safe; its thread only).
///
/// A reconcile asks for one whole scan of every target it is given (the
/// registry's: configured, seen since start, pending from the state file)
/// and, with `everything`, of the two EVERY_* targets. The dispatcher hands
/// these to the ledger like any mark, so a target already waiting is scanned
/// once for both, and a reconcile cut short by a stop is owed in the state
/// file. A reconcile lasts until a scan of each of its targets has ended
/// since it started, whatever the outcome. A target whose last scan failed
/// (it waits for its retry) is not waited for at all: the reconcile's scan
/// folds into its retry, it keeps its own back-off, and a gap behind it
/// reconciles every other target at once. Gaps found while none runs start
/// one; gaps found while one runs wait, folded together, and start one more
/// when it is over.
class gapReconcile {
 public:
  explicit gapReconcile(bool everything) : everything_(everything) {}

  /// A gap that the watcher found.
  void gapFound(const journalGap& gap) { waiting_.merge(gap); }
  /// A gap waits and no reconcile runs: call start() now.
  bool due() const { return !waiting_.empty() && outstanding_.empty(); }
  /// Starts reconciling the waiting gaps over `known`: prints one warning
  /// line on standard error ("Journal gap: CAUSES; N lines lost; reconciling with
  /// whole scans of M targets", the count of lost lines only when journald
  /// gave one) and returns the requests to fold in, in the order of `known`.
  std::vector<markedTarget> start(const std::vector<std::string>& known);
  /// A scan of `target` has ended with `outcome`: its part of the running
  /// reconcile is over, and a failed or cut-short one is retrying.
  void scanEnded(const std::string& target, scanOutcome outcome);
  /// A reconcile is running: some of its targets still wait for their scan.
  bool running() const { return !outstanding_.empty(); }
  /// A gap waits for its reconcile.
  bool waiting() const { return !waiting_.empty(); }

 private:
  bool everything_;
  journalGap waiting_;
  std::unordered_set<std::string> outstanding_;
  /// Targets whose last scan failed or was cut short: they wait for their
  /// retry, whose back-off a reconcile does not wait for.
  std::unordered_set<std::string> retrying_;
};
