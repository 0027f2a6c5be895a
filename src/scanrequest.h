#pragma once

#include <string>
#include <vector>

#include "scanscope.h"

/// A rename made on disk, both paths relative to the target's files
/// ("Docs/a.txt"), in the order the journal logged them.
struct companionRename {
  std::string from;
  std::string to;
  bool operator==(const companionRename&) const = default;
};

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

/// How one scan, or one attempt at a scan, ended: what the ledger settles it
/// with (scanLedger::settle).
enum class scanOutcome {
  /// It ran to its end and succeeded: what it covered is settled.
  succeeded,
  /// It ran and failed: retried with back-off, still owed.
  failed,
  /// Stopped before its end by the service's stop or by the timeout, whatever
  /// its exit status: never settled, still owed, so run again (after a stop,
  /// at the next start).
  cutShort,
  /// Its command cannot be built or run, and no retry can change that: the
  /// request is dropped, with an error line.
  unscannable,
  /// Its path was gone: a wider scope that covers it takes its place, queued
  /// at once, and the failures in a row stay as they were.
  widened,
};

/// A target that is still owed a scan, as the state file keeps it.
struct pendingScan {
  std::string target;
  /// What its scan must cover; never empty.
  scanScope scope;
  /// How many scans of it have failed in a row.
  unsigned retries = 0;

  bool operator==(const pendingScan&) const = default;
};
