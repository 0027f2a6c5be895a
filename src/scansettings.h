#pragma once

#include <chrono>
#include <string_view>

#include "configfilemanager.h"

/// How the scheduler runs scans, from the optional configuration keys
/// SCAN_CONCURRENCY, SCAN_RETRY_MAX_SECONDS, SCAN_TIMEOUT_SECONDS and
/// RECONCILE_EVERYTHING and NEXTCLOUD_COMPANION_APP.
struct scanSettings {
  /// At most this many scans run at once.
  unsigned concurrency = 4;
  /// The longest wait before a failed scan is tried again.
  std::chrono::seconds retryMaxDelay{300};
  /// A scan that runs longer is stopped and counts as failed; zero for none,
  /// because a full scan of a big user can take hours.
  std::chrono::seconds timeout{0};
  /// RECONCILE_EVERYTHING: a journal gap also runs occ's scans of every
  /// user and every group folder.
  bool reconcileEverything = false;
  /// NEXTCLOUD_COMPANION_APP=yes: scans go to one `occ quillmere:apply`
  /// process of the companion Nextcloud app, with the renames their lines
  /// logged (companionWorker), instead of one occ run each.
  bool companionApp = false;
};

/// The keys loadScanSettings() reads.
inline constexpr std::string_view SCAN_SETTINGS_KEYS[] = {"SCAN_CONCURRENCY", "SCAN_RETRY_MAX_SECONDS",
                                                          "SCAN_TIMEOUT_SECONDS", "RECONCILE_EVERYTHING",
                                                          "NEXTCLOUD_COMPANION_APP"};

/// Reads the scheduler's keys from `config`. An absent key keeps its default;
/// a value that is not a whole number in range adds one warning to
/// `problems` and keeps the default too.
scanSettings loadScanSettings(const configfilemanager& config, configProblems& problems);
