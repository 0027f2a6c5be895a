#pragma once

// Runs a command line the way the dispatcher's child does, through the real
// /bin/sh, with the docker stand-in (tests/standins/docker.c) first on PATH,
// and reads back what docker was given.

#include <string>
#include <vector>

struct RecordedShellRun {
  int status = 0;                                     // sh's wait status
  std::vector<std::vector<std::string>> dockerArgvs;  // one per docker call, without argv[0]
};

/// Runs `command` with /bin/sh -c in `workDir`. The stand-in's log lives in a
/// temp directory of its own, removed before this returns.
RecordedShellRun runWithRecordingDocker(const std::string& command, const std::string& workDir);
