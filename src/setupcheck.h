#pragma once

#include <string>
#include <vector>

#include "configfilemanager.h"

/// What `quillmere --check` needs besides the configuration.
struct setupCheckInput {
  const configfilemanager& config;
  /// What the consumers and the parser found wrong with the keys.
  const configProblems& problems;
  /// The units followed, NEXTCLOUD_DATA_DIRECTORY as the scans use it, and
  /// STATE_FILE (empty when not set).
  std::vector<std::string> units;
  std::string dataDirectory;
  std::string stateFile;
  /// The occ command as scans run it, less the scan's own words.
  std::string occPrefix;
};

/// Checks the set-up once, without following the journal or changing
/// anything, and prints one line per check on standard output: "ok: …" or
/// "FAILED: …" with what is wrong and how to fix it, and "info: …" for what
/// it only reports. Returns 0 when every check passed, 1 otherwise.
///
/// The checks: the configuration (every key known, no stray space or
/// carriage return, every value valid); each followed unit exists and its
/// journal is readable by this user; the state file's directory is
/// writable; NEXTCLOUD_DATA_DIRECTORY exists and holds the share paths that
/// `testparm -s` prints, when testparm is there; and the occ command, run
/// through /bin/sh as scans run it, answers `status --output=json` with
/// installed true and maintenance false. It also prints the data directory
/// Nextcloud reports, and with `docker exec` the host path it is mounted
/// from.
int checkSetup(const setupCheckInput& input);
