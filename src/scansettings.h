#pragma once

#include <chrono>
#include <string>

#include "configfilemanager.h"

/// How the scheduler runs scans, from the optional configuration keys
/// SCAN_CONCURRENCY, SCAN_RETRY_MAX_SECONDS, SCAN_TIMEOUT_SECONDS,
/// RECONCILE_EVERYTHING, NEXTCLOUD_COMPANION_APP, SCAN_STOP_GRACE_SECONDS and
/// COMPANION_TIMEOUT_SECONDS.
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
  /// How long a timed-out scan has between SIGTERM and SIGKILL. occ acts on
  /// SIGTERM within a tenth of a second and releases its scanner lock, but
  /// not while it waits for the database: SQLite makes it wait up to 60 s. A
  /// SIGKILLed occ leaves its lock behind, and every later scan of that path
  /// is skipped until Nextcloud's background job clears it.
  std::chrono::seconds stopGrace{90};
  /// COMPANION_TIMEOUT_SECONDS: how long one request to the companion app's
  /// worker may take, on even when `timeout` is off; past it the worker is
  /// replaced and a plain scan covers the request.
  std::chrono::seconds companionTimeout{1800};
};

/// The keys loadScanSettings() reads; their defaults and ranges are their rows
/// of the configuration table.
/// RECONCILE_EVERYTHING adds occ's scans of every user and every group folder
/// to a reconcile (gapReconcile): "yes" or "no" (the default).
inline constexpr const char* RECONCILE_EVERYTHING_KEY = "RECONCILE_EVERYTHING";
inline constexpr const char* SCAN_CONCURRENCY_KEY = "SCAN_CONCURRENCY";
inline constexpr const char* SCAN_RETRY_MAX_SECONDS_KEY = "SCAN_RETRY_MAX_SECONDS";
inline constexpr const char* SCAN_TIMEOUT_SECONDS_KEY = "SCAN_TIMEOUT_SECONDS";
inline constexpr const char* SCAN_STOP_GRACE_SECONDS_KEY = "SCAN_STOP_GRACE_SECONDS";
inline constexpr const char* COMPANION_APP_KEY = "NEXTCLOUD_COMPANION_APP";
inline constexpr const char* COMPANION_TIMEOUT_SECONDS_KEY = "COMPANION_TIMEOUT_SECONDS";

/// Reads the scheduler's keys from `config`. An absent key keeps its default;
/// a value that is not valid (a whole number in range, or yes/no) adds one
/// warning to `problems` and keeps the default too.
scanSettings loadScanSettings(const configfilemanager& config, configProblems& problems);

/// "timed out after N s": why a scan stopped by the timeout is owed again, in
/// its result line and in STATUS.
std::string timedOutText(std::chrono::seconds timeout);
