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
/// writable; the occ command, run through /bin/sh as scans run it, answers
/// `status --output=json` with installed true and maintenance false;
/// NEXTCLOUD_DATA_DIRECTORY exists and is occ's own datadirectory (through
/// the container's mounts with `docker exec`); each share of `testparm -s`
/// under that directory (occ's, when the key is unset) passes shareFaults(),
/// with the group folders occ knows; with NEXTCLOUD_COMPANION_APP=yes, the
/// app is enabled. Each hint names its own cause (maintenance mode, a
/// missing include, an occ path that is a directory). A check of one more
/// side of a share goes beside shareFaults() in checkShares().
int checkSetup(const setupCheckInput& input);
