#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configfilemanager.h"
#include "scansettings.h"

/// What the running service takes from its configuration file and can
/// change without a restart (`systemctl reload quillmere`): the occ command
/// and its container, the scheduler's numbers, the companion app and QUIET.
/// Everything else (the journal's units, the state file, the data
/// directory, the announced names, RECONCILE_EVERYTHING) waits for a
/// restart.
struct liveConfig {
  /// The whole file as read: the occ command is built from it.
  std::shared_ptr<const configfilemanager> config;
  scanSettings scans;
  bool quiet = false;
};

/// What a reload found.
struct configReload {
  /// The configuration to run with from now on; nothing when the file has
  /// errors, and the running one stays.
  std::optional<liveConfig> next;
  /// The file's warnings and errors, one line each, as at start-up.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  /// The one line that says what happened: "Configuration reloaded:
  /// SCAN_CONCURRENCY=2, QUIET=yes" (with "; a restart applies
  /// JOURNAL_UNITS" for what cannot change live), "Configuration reloaded:
  /// nothing changed", or "Configuration not reloaded, N errors in FILE:
  /// the running one stays".
  std::string summary;
};

/// Reads `path` afresh and checks it as start-up does; `running` is what the
/// service runs with now, `atStart` the file it started with, which the keys
/// that wait for a restart still follow. Makes no change itself.
configReload reloadConfig(const std::string& path, const liveConfig& running, const configfilemanager& atStart);
