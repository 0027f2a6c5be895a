#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configfilemanager.h"

/// What a scan runner tells the loop about its scans, from inside its calls.
class scanRunnerEvents {
 public:
  virtual ~scanRunnerEvents() = default;
  /// One line of a scan's output, not blank; `isStderr` for its standard
  /// error's.
  virtual void scanPrinted(const std::string& target, std::string_view line, bool isStderr) = 0;
  /// A scan has ended and its output is all told: its wait status, or
  /// childProcess::UNKNOWN_STATUS with `waitError` as waitpid's errno.
  virtual void scanExited(const std::string& target, int status, int waitError) = 0;
};

/// Where the scans' processes live: their spawn, their output pipes, their
/// signals and their reaping. The loop holds at most one scan per target and
/// talks to its runner alone, so that a test can put a fake in its place.
class scanRunner {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~scanRunner() = default;

  /// Starts `command` through /bin/sh for `target`: 0, or the errno of the
  /// spawn that failed (E2BIG for a command longer than the kernel takes).
  /// `severalScans`: the command runs more than one occ scan, one after the
  /// other.
  virtual int start(const std::string& target, const std::string& command, const configfilemanager& config,
                    bool severalScans) = 0;
  /// A timeout: SIGTERM (the scan is then waited for until its output ends),
  /// or with `kill`, SIGKILL.
  virtual void stopForTimeout(const std::string& target, bool kill) = 0;
  /// Sends `number` to every running scan (into its container for SIGTERM
  /// where it runs in one).
  virtual void signalAll(int number) = 0;
  /// The targets whose scans run, in name order.
  virtual std::vector<std::string> runningTargets() const = 0;
  virtual bool empty() const = 0;

  /// Adds what the loop's poll must watch for the scans. `stopping`: the
  /// stop's own poll, which waits for every process and pipe to end.
  /// True in `stopping` when a scan has anything left.
  virtual bool addPollFds(std::vector<pollfd>& fds, bool stopping) = 0;
  /// When the loop must turn again for the scans even with no descriptor
  /// ready; nothing for never.
  virtual std::optional<clock::time_point> nextDeadline() const = 0;
  /// After the poll: reads what the scans printed (told as scanPrinted), and
  /// notes which may have ended. `fds` holds what addPollFds added.
  virtual void afterPoll(const std::vector<pollfd>& fds, scanRunnerEvents& events) = 0;
  /// Reaps the scans that ended and tells each as scanExited. `all`: every
  /// scan is looked at, whatever the last poll said.
  virtual void reapEnded(scanRunnerEvents& events, bool all) = 0;
  /// The stop's end: SIGKILL to what is left, each process waited for,
  /// and nothing told.
  virtual void killAll() = 0;
};

/// Runs each scan as a child in a process group of its own, with its
/// standard output and error on pipes read without blocking.
std::unique_ptr<scanRunner> makeProcessScanRunner();
